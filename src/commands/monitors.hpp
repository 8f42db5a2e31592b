#pragma once
// The `list_monitors` command: the current monitor layout for the settings page.

#include "dispatcher.hpp"
#include "shell/app.hpp"

namespace vorlix::commands {

// A JSON array of MonitorInfo; the primary monitor is marked when it can be found.
CommandResult list_monitors(shell::App& app);

// Adds `list_monitors` (no arguments, on the main thread). `app` outlives the dispatcher.
void register_monitor_commands(Dispatcher& dispatcher, shell::App& app);

}  // namespace vorlix::commands
