#pragma once
// Putting glows on screen and taking them off again: the glow of a firing (with its
// optional auto-dismiss timeout), the preview of a style, the dismissal with its database
// writes and events, the delayed close of the windows, and the undo of a dismissal.
//
// Every flow runs synchronously on the calling thread, which is expected to be a task of
// the runtime; only the timers (a firing's timeout, the delayed close) are tasks of their
// own. They are never cancelled and look up what they act on again when they wake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "overlay/state.hpp"
#include "records.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "sql/pool.hpp"

namespace vorlix {
struct AppState;
}

namespace vorlix::overlay {

// The wall clock the flows read for window labels, `fired_at`, `dismissed_at` and the
// statistics day; injectable so that tests can pin the time and cross a UTC midnight.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

// A reminder and its glow style. Errors: "loading reminder <id>" or "loading glow style"
// over the database layer's error.
Result<ReminderWithStyle> load_reminder_with_style(const sql::Pool& pool, std::int64_t reminder_id);

// What every flow works with: the runtime its timers run on, the shell that holds the
// windows, the overlay's shared state and the database, the wall clock read for window
// labels, `fired_at`, `dismissed_at` and the statistics day, and the monotonic clock the
// time to dismiss is measured on. Cheap to copy; timers keep a copy, so `rt` and `app`
// outlive every flow and timer.
struct Context {
    runtime::Runtime& rt;
    shell::App& app;
    std::shared_ptr<OverlayState> state;
    sql::Pool pool;
    WallClock clock = system_wall_clock();
    MonotonicClock mono = std::chrono::steady_clock::now;
};

// The context of the application state's overlay and database.
Context context_of(runtime::Runtime& rt, shell::App& app, const AppState& state,
                   WallClock clock = system_wall_clock());

// Shows the glow of one firing: one window per planned monitor, labelled
// "overlay-<firing id>-<shown ms>-<plan label>", recorded in the active glows; starts the
// auto-dismiss timeout when the reminder has one. Windows built before a failing build stay
// hidden and unrecorded.
Result<void> spawn_for_firing(const Context& ctx, std::int64_t firing_id, std::int64_t reminder_id);

// Starts the timer that dismisses the firing with "timeout" after `timeout_seconds`, if the
// showing with these window labels is still active then: after an undo, the firing's new
// showing has a timer of its own. A negative timeout starts nothing (it could never run out).
void timeout_dismiss(const Context& ctx, std::int64_t timeout_seconds, std::int64_t firing_id,
                     std::vector<std::string> showing);

// Shows a preview of `style` under "overlay-preview-<preview id>-<shown ms>-<plan label>" and
// ends the preview it replaces, if any. Records no firing and writes nothing. A stop or a
// newer preview asked for while its windows were being built wins: its windows then close
// at once, unrecorded, so a preview stopped early never stays on screen.
Result<void> spawn_preview(const Context& ctx, GlowStyle style, std::string_view name, std::string_view preview_id);

// Takes the running preview, if any, and lets its windows fade out and close; a preview still
// being built is stopped too. True when a preview was on screen.
bool stop_preview(const Context& ctx);

struct DismissedFiring {
    std::int64_t firing_id = 0;
    std::int64_t reminder_id = 0;

    bool operator==(const DismissedFiring&) const = default;
};

// Ends the glow of the given firing, or of the greatest active firing id when none is given;
// nothing when that firing is not active. The windows are told to fade and are closed after
// the effect; then the `firings` row and the day's statistics are written in one transaction
// and "overlay:dismissed" is sent. A failed write returns its error: the glow is gone anyway.
Result<std::optional<DismissedFiring>> dismiss(const Context& ctx, std::optional<std::int64_t> firing_id,
                                               std::string_view method);

// As dismiss, but only while the firing's active record is the showing with these labels.
Result<std::optional<DismissedFiring>> dismiss_showing(const Context& ctx, std::optional<std::int64_t> firing_id,
                                                       const std::vector<std::string>* showing,
                                                       std::string_view method);

// Clears the firing's dismissal (setting `undone_at`) and shows its glow again under new
// labels. Errors: the database's, "firing <id> not found", or those of spawn_for_firing.
Result<void> undo_dismiss(const Context& ctx, std::int64_t firing_id);

// What the tray, the shortcut and the dismiss command do: `dismiss` of the latest active
// firing with `method`, remembered in `recent` for undo; and the undo of the newest
// remembered dismissal (false when there was none). Each history lock is held only around
// its push or pop.
Result<std::optional<DismissedFiring>> dismiss_latest(const Context& ctx, RecentDismissals& recent,
                                                      std::string_view method);
Result<bool> undo_latest(const Context& ctx, RecentDismissals& recent);

// Ends a preview's windows the way a dismissal does on screen (firing id 0 in the
// "overlay:dismiss-begin" event); never fails and does not wait.
void close_windows(runtime::Runtime& rt, shell::App& app, PreviewOverlay preview);

// Starts the timer that closes the windows still open under `labels` after `delay_ms`.
void close_after_delay(runtime::Runtime& rt, shell::App& app, std::vector<std::string> labels, std::int64_t delay_ms);

// How long the overlay page plays a completion effect, in ms; 0 for "none" and unknown ones.
std::int64_t effect_duration_ms(std::string_view effect);

// How long a glow's windows stay open after the dismissal begins: the longer of the
// fade-out and the effect. A negative fade-out counts as 0.
std::int64_t close_delay_ms(std::int64_t fade_out_ms, std::string_view effect);

// Whole milliseconds (truncated) from `shown` to `dismissed`; 0 when negative.
std::int64_t time_to_dismiss_ms(std::chrono::steady_clock::time_point shown,
                                std::chrono::steady_clock::time_point dismissed);

}  // namespace vorlix::overlay
