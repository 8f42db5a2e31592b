#pragma once
// `set_autostart` and `get_autostart`: launch at login through the autostart entry. The entry
// alone holds the setting; the settings table's `autostart` row is not read or written.

#include "dispatcher.hpp"
#include "shell/autostart.hpp"

namespace vorlix::commands {

// Null, or kind "error" with "enable autostart: {}" / "disable autostart: {}".
CommandResult set_autostart(const shell::LaunchAtLogin& service, bool enabled);
// Whether the entry exists; false when that cannot be told.
CommandResult get_autostart(const shell::LaunchAtLogin& service);

// `service` outlives the dispatcher.
void register_autostart_commands(Dispatcher& dispatcher, const shell::LaunchAtLogin& service);

}  // namespace vorlix::commands
