#pragma once
// The program's whole command surface in one place: the executable and the gui tests
// register the same commands the same way.

#include "dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "shell/global_shortcut.hpp"

namespace vorlix::commands {

// Every command the settings page calls but the two update commands, which the network
// layer registers (update/commands.hpp). `rt`, `app`, `shortcuts` and `launch_at_login`
// outlive the dispatcher.
void register_all_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app,
                           shell::GlobalShortcut& shortcuts, const shell::LaunchAtLogin& launch_at_login);

}  // namespace vorlix::commands
