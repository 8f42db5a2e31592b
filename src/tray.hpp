#pragma once
// The tray icon and its menu: open the settings window, dismiss the newest glow, undo the
// last dismissal, snooze, pause or resume the reminders, quit. The handlers run on the main
// thread and never wait: the dismissal and the undo run as detached tasks on the runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "error.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace vorlix::tray {

inline constexpr std::string_view kTrayId = "vorlix-tray";
inline constexpr std::string_view kTooltip = "Vorlix";

// The menu, top to bottom; its three separators are one shared entry.
shell::Menu tray_menu();

// Builds the menu and the icon (the default window icon) and hands them to the tray with
// the two handlers below. The first failure is returned; the tray then shows nothing.
// `app` and `rt` must outlive the tray; the handlers keep `state`.
Result<void> install_tray(shell::Tray& tray, shell::App& app, runtime::Runtime& rt,
                          std::shared_ptr<const AppState> state);

// The image when there is one, else a single fully transparent pixel.
shell::TrayImage default_tray_icon(std::optional<shell::TrayImage> image);

// Carries out the action of the clicked item; ids it does not know do nothing. The clock
// is read for a snooze's end.
void handle_menu_event(shell::App& app, runtime::Runtime& rt, const std::shared_ptr<const AppState>& state,
                       const shell::MenuEvent& event, const overlay::WallClock& clock = overlay::system_wall_clock());

// A released left click shows the settings window; every other event is ignored.
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// Pauses the reminders until `minutes` from now.
void snooze_minutes(const AppState& state, std::uint64_t minutes,
                    const overlay::WallClock& clock = overlay::system_wall_clock());

// The bodies of the detached tasks: dismiss the glow of the newest active firing (and
// remember it for undo), and undo the newest dismissal of the last 10 s. They run on the
// calling thread; failures become one WARN line each.
void tray_dismiss(runtime::Runtime& rt, shell::App& app, const AppState& state, std::string_view method);
void tray_undo(runtime::Runtime& rt, shell::App& app, const AppState& state);

}  // namespace vorlix::tray
