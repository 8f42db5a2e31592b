#pragma once
// What the gui tests and benchmarks ask of the GTK shell that the program itself never
// does: run a script in a page, answer a page's script dialogs, serve other pages.

#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "gtk/gtk_app.hpp"
#include "gtk/tray_indicator.hpp"
#include "shell/assets.hpp"

namespace vorlix::testing {

// Runs an async function body in a window's page (main thread); `done` receives the JSON
// text of what it returns, or the text of what it throws.
void evaluate(shell::GtkApp& app, std::string_view label, const std::string& body,
              std::function<void(Result<std::string>)> done);

// The confirmation dialogs of the window's page are answered by `answer`, given the dialog's
// text, instead of being shown; an empty function shows them again. Main thread.
void answer_confirm_dialogs(shell::GtkApp& app, std::string_view label,
                            std::function<bool(std::string_view message)> answer);

// Activates the tray's fallback status icon as a click on it would; false when none shows.
bool activate_fallback_icon(const shell::GtkTray& tray);

// A page source for ShellOptions that serves `first` until serve_assets names another table.
std::function<const shell::AssetTable*()> switchable_assets(const shell::AssetTable* first);
void serve_assets(const shell::AssetTable* table);

}  // namespace vorlix::testing
