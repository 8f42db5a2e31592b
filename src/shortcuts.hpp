#pragma once
// The global dismiss shortcut: the chord stored in the settings, registered with the
// global-shortcut service, ends the newest glow with the method "shortcut" and remembers
// it for undo.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/global_shortcut.hpp"

namespace vorlix {

inline constexpr std::string_view kDefaultDismissAccelerator = "CommandOrControl+Shift+D";

// The accelerator text of the stored setting (JSON text, not decoded): every double quote
// at either end removed; the default when there is no row.
std::string dismiss_accelerator_text(const std::optional<std::string>& stored);

// Reads `global_shortcut_dismiss`, parses it and registers it in place of whatever this
// program had registered. Errors: the database's, the parser's (the old registration then
// stays) and the service's (then none is active).
// Runs on a worker; `rt`, `app` and `service` outlive every registered shortcut, whose
// handler keeps `state`.
Result<void> register_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                                       std::shared_ptr<const AppState> state);

// The start-up registration, run as a detached task: a failure is one ERROR line, no retry.
void register_shortcut_task(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                            std::shared_ptr<const AppState> state);

// The service's handler, on its listener thread: a press spawns shortcut_dismiss.
void on_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, std::shared_ptr<const AppState> state,
                         const shell::Accelerator& shortcut, shell::ShortcutEvent event);

// Ends the newest glow and remembers it; nothing to dismiss ends silently.
void shortcut_dismiss(runtime::Runtime& rt, shell::App& app, const AppState& state);

}  // namespace vorlix
