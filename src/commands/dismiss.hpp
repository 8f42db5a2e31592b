#pragma once
// `dismiss_current` and `undo_last_dismiss`: what the tray's two items do, asked by a page.

#include "dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace vorlix::commands {

// Both answer null whether or not anything was dismissed or undone; a failure answers kind
// "error" with its outermost message.
CommandResult dismiss_current(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx);
CommandResult undo_last_dismiss(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx);

// Adds both as tasks without arguments. `rt` and `app` outlive the dispatcher.
void register_dismiss_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app);

}  // namespace vorlix::commands
