#include "tray.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "commands/dismiss.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "scheduler/signal.hpp"
#include "shell/icon.hpp"

namespace vorlix::tray {

namespace {

constexpr const char* kTarget = "vorlix_lib::tray";

shell::MenuEntryRef item(std::string id, std::string text) {
    return std::make_shared<const shell::MenuEntry>(
        shell::MenuEntry{shell::MenuEntry::Kind::Item, std::move(id), std::move(text), true, {}});
}

void send(shell::App& app, scheduler::SchedulerSignal signal) {
    const auto state = app.state().get();
    if (!state) return;
    (void)state->scheduler_tx.send(std::move(signal));  // nobody listening is no error here
}

shell::TrayImage window_icon() {
    const auto pixels = shell::default_window_icon_rgba();
    return shell::TrayImage{shell::kDefaultWindowIconSize, shell::kDefaultWindowIconSize,
                            std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

}  // namespace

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

Result<void> install_tray(shell::Tray& tray, shell::App& app, runtime::Runtime& rt) {
    shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTooltip);
    spec.icon = default_tray_icon(window_icon());
    spec.menu = tray_menu();
    spec.on_menu_event = [&app, &rt](const shell::MenuEvent& event) { handle_menu_event(app, rt, event); };
    spec.on_icon_event = [&app](const shell::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    return tray.install(std::move(spec));
}

shell::TrayImage default_tray_icon(std::optional<shell::TrayImage> image) {
    if (image) return std::move(*image);
    return shell::TrayImage{1, 1, {0, 0, 0, 0}};
}

void handle_menu_event(shell::App& app, runtime::Runtime& rt, const shell::MenuEvent& event,
                       const overlay::WallClock& clock) {
    const std::string_view id = event.id;
    if (id == "open_settings") {
        show_settings_from_tray(app);
    } else if (id == "dismiss_current") {
        rt.spawn([&rt, &app] { tray_dismiss(rt, app, "tray"); });
    } else if (id == "undo_last") {
        rt.spawn([&rt, &app] { tray_undo(rt, app); });
    } else if (id == "snooze_15") {
        snooze_minutes(app, 15, clock);
    } else if (id == "snooze_30") {
        snooze_minutes(app, 30, clock);
    } else if (id == "snooze_60") {
        snooze_minutes(app, 60, clock);
    } else if (id == "pause_all") {
        send(app, scheduler::Pause{});
    } else if (id == "resume_all") {
        send(app, scheduler::Resume{});
    } else if (id == "quit") {
        // Nothing to save first: glows on screen go with the process.
        app.exit(0);
    }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::MouseButtonState::Up)
        show_settings_from_tray(app);
}

void show_settings_from_tray(shell::App& app) {
    if (!app.has_window(kSettingsLabel)) {
        log::warn(kTarget, "settings window missing");
        return;
    }
    // Each request on its own: a failure of one does not stop the next.
    (void)app.show(kSettingsLabel);
    (void)app.set_focus(kSettingsLabel);
    (void)app.unminimize(kSettingsLabel);
}

void snooze_minutes(shell::App& app, std::uint64_t minutes, const overlay::WallClock& clock) {
    if (!app.state().get()) return;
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
    send(app, scheduler::Snooze{std::chrono::system_clock::time_point(Duration(until))});
}

void tray_dismiss(runtime::Runtime& rt, shell::App& app, std::string_view method) {
    const auto state = app.state().get();
    if (!state) return;
    auto dismissed = commands::dismiss_latest(rt, app, *state, method);
    if (!dismissed) log::warn(kTarget, "tray dismiss failed: {}", dismissed.error().chain());
}

void tray_undo(runtime::Runtime& rt, shell::App& app) {
    const auto state = app.state().get();
    if (!state) return;
    auto undone = commands::undo_latest(rt, app, *state);
    if (!undone) log::warn(kTarget, "tray undo failed: {}", undone.error().chain());
}

}  // namespace vorlix::tray
