#pragma once
// `dismiss_current` and `undo_last_dismiss`, and the two steps they share with the tray and
// the dismiss shortcut: ending the newest glow and remembering it, and undoing the newest
// remembered dismissal.

#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "error.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace vorlix::commands {

// `dismiss` of the latest active firing with `method`; on a dismissal, push_recent (lock held only around the push).
Result<std::optional<overlay::DismissedFiring>> dismiss_latest(runtime::Runtime& rt, shell::App& app, const AppState& state, std::string_view method);
// pop_recent (lock held only around the pop), then undo_dismiss of the popped firing; false when nothing was popped.
Result<bool> undo_latest(runtime::Runtime& rt, shell::App& app, const AppState& state);

// Both answer null whether or not anything was dismissed or undone; a failure answers kind
// "error" with its outermost message.
CommandResult dismiss_current(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx);
CommandResult undo_last_dismiss(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx);

// Adds both as tasks without arguments. `rt` and `app` outlive the dispatcher.
void register_dismiss_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app);

}  // namespace vorlix::commands
