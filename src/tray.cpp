/*
 * Builds the tray icon's menu and routes its events to the settings window, to dismiss and undo
 * tasks on the runtime, to scheduler signals, or to exiting the app. install_tray assembles one
 * spec whose callbacks hold the app and runtime by reference, so both must outlive the installed
 * tray, while the shared state is kept alive by the callback's own pointer. Snoozing turns a
 * minute count into an absolute deadline on the given wall clock before it goes to the scheduler.
 * Dismiss and undo failures are logged as warnings, not returned.
 */
#include "tray.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "scheduler/signal.hpp"
#include "settings_window.hpp"
#include "shell/icon.hpp"

namespace vorlix::tray {

namespace {

constexpr const char* kTarget = "vorlix_lib::tray";

// The id is what handle_menu_event matches on; the entry is shared and immutable, so one object
// may sit in several places.
shell::MenuEntryRef item(std::string id, std::string text) {
    return std::make_shared<const shell::MenuEntry>(
        shell::MenuEntry{shell::MenuEntry::Kind::Item, std::move(id), std::move(text), true, {}});
}

void send(const AppState& state, scheduler::SchedulerSignal signal) {
    (void)state.scheduler_tx.send(std::move(signal));  // nobody listening is no error here
}

// Copies the default window icon's RGBA bytes into an owned buffer for a square image of
// kDefaultWindowIconSize on each side.
shell::TrayImage window_icon() {
    const auto pixels = shell::default_window_icon_rgba();
    return shell::TrayImage{shell::kDefaultWindowIconSize, shell::kDefaultWindowIconSize,
                            std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

}  // namespace

// Each id here must match a string tested in handle_menu_event. The one separator object appears
// three times.
shell::Menu tray_menu() {
    auto open_settings = item("open_settings", "Open Vorlix");
    auto dismiss_current = item("dismiss_current", "Dismiss current glow");
    auto undo_last = item("undo_last", "Undo last dismiss");
    auto snooze_15 = item("snooze_15", "Snooze 15 minutes");
    auto snooze_30 = item("snooze_30", "Snooze 30 minutes");
    auto snooze_60 = item("snooze_60", "Snooze 1 hour");
    auto pause_all = item("pause_all", "Pause indefinitely");
    auto pause_menu = std::make_shared<const shell::MenuEntry>(
        shell::MenuEntry{shell::MenuEntry::Kind::Submenu, "pause_menu", "Pause reminders", true,
                         {snooze_15, snooze_30, snooze_60, pause_all}});
    auto resume_all = item("resume_all", "Resume reminders");
    auto quit = item("quit", "Quit");
    shell::MenuEntry line;
    line.kind = shell::MenuEntry::Kind::Separator;
    auto separator = std::make_shared<const shell::MenuEntry>(std::move(line));
    return {open_settings, separator, dismiss_current, undo_last, separator, pause_menu, resume_all, separator, quit};
}

Result<void> install_tray(shell::Tray& tray, shell::App& app, runtime::Runtime& rt,
                          std::shared_ptr<const AppState> state) {
    shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTooltip);
    spec.icon = default_tray_icon(window_icon());
    spec.menu = tray_menu();
    // The state pointer is moved into the closure, so the state lives as long as the callback
    // does.
    spec.on_menu_event = [&app, &rt, state = std::move(state)](const shell::MenuEvent& event) {
        handle_menu_event(app, rt, state, event);
    };
    spec.on_icon_event = [&app](const shell::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    return tray.install(std::move(spec));
}

// The fallback is a single pixel with all four bytes zero, which as RGBA is fully transparent.
shell::TrayImage default_tray_icon(std::optional<shell::TrayImage> image) {
    if (image) return std::move(*image);
    return shell::TrayImage{1, 1, {0, 0, 0, 0}};
}

// Dismiss and undo run as runtime tasks that copy the shared pointer, so the state outlives the
// event. The other ids act at once, and an unknown id does nothing.
void handle_menu_event(shell::App& app, runtime::Runtime& rt, const std::shared_ptr<const AppState>& state,
                       const shell::MenuEvent& event, const overlay::WallClock& clock) {
    const std::string_view id = event.id;
    if (id == "open_settings") {
        show_settings_window(app, ShowFrom::Tray);
    } else if (id == "dismiss_current") {
        rt.spawn([&rt, &app, state] { tray_dismiss(rt, app, *state, "tray"); });
    } else if (id == "undo_last") {
        rt.spawn([&rt, &app, state] { tray_undo(rt, app, *state); });
    } else if (id == "snooze_15") {
        snooze_minutes(*state, 15, clock);
    } else if (id == "snooze_30") {
        snooze_minutes(*state, 30, clock);
    } else if (id == "snooze_60") {
        snooze_minutes(*state, 60, clock);
    } else if (id == "pause_all") {
        send(*state, scheduler::Pause{});
    } else if (id == "resume_all") {
        send(*state, scheduler::Resume{});
    } else if (id == "quit") {
        // Nothing to save first: glows on screen go with the process.
        app.exit(0);
    }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::MouseButtonState::Up)
        show_settings_window(app, ShowFrom::Tray);
}

// If the clock ticks in nanoseconds, kPerMinute is 60,000,000,000, and 15 minutes adds
// 900,000,000,000 ticks to now. The range check, the multiply and the add each guard against
// overflow, so a wrapped deadline is never sent.
void snooze_minutes(const AppState& state, std::uint64_t minutes, const overlay::WallClock& clock) {
    using Duration = std::chrono::system_clock::duration;
    constexpr Duration::rep kPerMinute = std::chrono::duration_cast<Duration>(std::chrono::minutes(1)).count();
    const Duration::rep now = clock().time_since_epoch().count();
    Duration::rep step = 0, until = 0;
    if (minutes > static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max()) ||
        __builtin_mul_overflow(static_cast<Duration::rep>(minutes), kPerMinute, &step) ||
        __builtin_add_overflow(now, step, &until)) {
        // No clock reading and no menu item comes near this: a broken invariant.
        std::fputs("vorlix: snooze end out of the representable time range\n", stderr);
        std::abort();
    }
    send(state, scheduler::Snooze{std::chrono::system_clock::time_point(Duration(until))});
}

// `method` is passed unchanged to dismiss_latest; the menu passes "tray".
void tray_dismiss(runtime::Runtime& rt, shell::App& app, const AppState& state, std::string_view method) {
    auto dismissed = overlay::dismiss_latest(overlay::context_of(rt, app, state), *state.recent_dismissals, method);
    if (!dismissed) log::warn(kTarget, "tray dismiss failed: {}", dismissed.error().chain());
}

// Works on the same recent_dismissals store that tray_dismiss fills.
void tray_undo(runtime::Runtime& rt, shell::App& app, const AppState& state) {
    auto undone = overlay::undo_latest(overlay::context_of(rt, app, state), *state.recent_dismissals);
    if (!undone) log::warn(kTarget, "tray undo failed: {}", undone.error().chain());
}

}  // namespace vorlix::tray
