#pragma once
// The reminder commands of the settings page (create, list, update, toggle, delete), the
// name-position check they share with the style preview, and the three preview commands.
// Every change is committed before the scheduler hears of it, so its rebuild reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "command_error.hpp"
#include "dispatcher.hpp"
#include "input_records.hpp"
#include "records.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace vorlix::commands {

// Accepts one of "off", "ribbon", "corner-tl", "corner-tr", "corner-bl", "corner-br",
// "edge-center" (byte for byte); otherwise kind "InvalidGlowStyle".
std::expected<void, CommandError> validate_name_position(std::string_view name_position);

// The edge list as stored: compact JSON, items in their order, nothing checked.
std::string edges_json(const std::vector<std::string>& edges);

// The style a draft shows with: id 0, edges as stored, pulse as 0 or 1.
GlowStyle draft_glow_style(const NewGlowStyle& style);

// The name a draft preview shows: trimmed of Unicode white space, "Preview" when nothing is left.
std::string preview_display_name(const std::optional<std::string>& name);

CommandResult create_reminder(const AppState& state, const NewReminder& input);
CommandResult list_reminders(const AppState& state);
CommandResult update_reminder(const AppState& state, const UpdateReminder& input);
CommandResult toggle_reminder(const AppState& state, std::int64_t id, bool enabled);
CommandResult delete_reminder(const AppState& state, std::int64_t id);

CommandResult preview_reminder(runtime::Runtime& rt, shell::App& app, const AppState& state, std::int64_t id);
CommandResult preview_glow_style(runtime::Runtime& rt, shell::App& app, const AppState& state,
                                 const NewGlowStyle& style, const std::optional<std::string>& name);
CommandResult stop_preview(runtime::Runtime& rt, shell::App& app, const AppState& state);

// Adds the five reminder commands and the three preview commands as tasks. `rt` and `app`
// outlive the dispatcher.
void register_reminder_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app);

}  // namespace vorlix::commands
