#pragma once
// The program's whole command surface in one place: the executable and the gui tests
// register the same commands the same way.

#include "dispatcher.hpp"
#include "commands/updates.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "shell/global_shortcut.hpp"

namespace vorlix::commands {

// Every command the settings page calls. `rt`, `app`, `shortcuts`, `launch_at_login` and
// `updates` outlive the dispatcher.
void register_all_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app,
                           shell::GlobalShortcut& shortcuts, const shell::LaunchAtLogin& launch_at_login,
                           UpdateService& updates);

}  // namespace vorlix::commands
