#pragma once
// The settings window's life beyond its page: shown on request (start-up, a second start,
// the tray), hidden instead of closed, and a running preview stopped when it goes.

#include <memory>
#include <string_view>

#include "app_state.hpp"
#include "config/context.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace vorlix {

inline constexpr std::string_view kSettingsLabel = config::kSettingsLabel;

// Who asks: the tray raises the window before it unminimizes it and warns in its own words.
enum class ShowFrom { Program, Tray };

// Shows, unminimizes and focuses the settings window (the tray: shows, focuses,
// unminimizes); each request on its own, so a failure of one does not stop the next. Warns
// when the window is missing.
void show_settings_window(shell::App& app, ShowFrom from = ShowFrom::Program);

// A close request of the settings window hides it instead, tells its page, and stops a
// running preview (once `state` exists); true means "prevent the close". Other windows
// close as usual.
bool on_close_requested(shell::App& app, runtime::Runtime& runtime, std::shared_ptr<const AppState> state,
                        std::string_view label);

// A later start of the program: the settings window shows, or, while a message of a failed
// start-up waits, that message comes to the front.
void on_second_instance(shell::App& app);

}  // namespace vorlix
