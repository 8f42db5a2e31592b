#pragma once
// `get_setting`, `set_setting`, `get_all_settings`: a plain store of key and JSON-text pairs.
// Values are not interpreted here and nobody is told of a change: each reader reads anew.
// The one exception is the page's `theme`, which the shell's own windows follow.

#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "shell/app.hpp"

namespace vorlix::commands {

// The stored value as compact JSON; null when there is no row or its text is not JSON.
CommandResult get_setting(const AppState& state, const std::string& key);
// Refuses (kind "error") a key over limits::kSettingKeyBytes and a value whose compact JSON
// text is over limits::kSettingValueBytes; nothing is stored then.
CommandResult set_setting(const AppState& state, const std::string& key, const nlohmann::json& value);
// [[key, value], …] in key byte order; rows whose text is not JSON are left out.
CommandResult get_all_settings(const AppState& state);

// The shell draws its own windows dark for the stored value "dark" and light for "light";
// any other value (none stored: the page follows the desktop) leaves them as they are.
void follow_theme(shell::App& app, const nlohmann::json& value);
// The same for the value stored now; a failed read leaves them as they are.
void follow_stored_theme(shell::App& app, const AppState& state);

void register_settings_commands(Dispatcher& dispatcher, shell::App& app);

}  // namespace vorlix::commands
