#pragma once
// `pause_dismiss_shortcut` and `resume_dismiss_shortcut`: the settings page takes the
// dismiss shortcut away while it records a new chord and has the stored one registered
// again afterwards.

#include "dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/global_shortcut.hpp"

namespace vorlix::commands {

// Unregisters every shortcut of the program; null, or kind "error" with the service's text.
CommandResult pause_dismiss_shortcut(shell::GlobalShortcut& service);
// Registers the stored chord again; null, or kind "error" with the outermost message.
CommandResult resume_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                                      const CommandContext& ctx);

// Adds `pause_dismiss_shortcut` (main thread) and `resume_dismiss_shortcut` (task), both
// without arguments. `rt`, `app` and `service` outlive the dispatcher.
void register_shortcut_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app,
                                shell::GlobalShortcut& service);

}  // namespace vorlix::commands
