#pragma once
// The run-time state of the glow overlay: which glow windows are on screen
// (OverlayState) and the undo history of recent dismissals (RecentDismissals).
// Both are created once at start-up and shared. They keep window labels, never
// window handles, and dropping an entry never closes a window.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/mutex.hpp"

namespace vorlix::overlay {

// The glow of one firing that is on screen.
struct ActiveOverlay {
    std::vector<std::string> labels;  // its windows, in plan order
    std::string fired_at;             // RFC 3339 UTC, taken once the windows were shown
    std::string completion_effect;
    std::int64_t reminder_id = 0;
    std::int64_t fade_out_ms = 0;
    // The same moment on the monotonic clock: the time to dismiss counts from it, whatever
    // the wall clock does meanwhile.
    std::chrono::steady_clock::time_point shown{};

    bool operator==(const ActiveOverlay&) const = default;
};

// The preview that is on screen; there is at most one.
struct PreviewOverlay {
    std::vector<std::string> labels;  // its windows, in plan order
    std::string completion_effect;
    std::int64_t fade_out_ms = 0;

    bool operator==(const PreviewOverlay&) const = default;
};

// Each part has its own lock. Hold one at a time, only to insert, find and
// remove, or swap: never while windows are built, shown or closed, events are
// emitted or the database is used.
class OverlayState {
public:
    static std::shared_ptr<OverlayState> create();

    OverlayState(const OverlayState&) = delete;
    OverlayState& operator=(const OverlayState&) = delete;

    runtime::Mutex<std::optional<PreviewOverlay>> preview;
    // Counts preview starts and stops. A preview records itself only if nothing was asked
    // since its own start; a stop counts while it holds `preview`, so a preview still being
    // built when it comes never records itself afterwards.
    std::atomic<std::uint64_t> preview_requests{0};
    // Keyed by firing id; storing an id again replaces the record.
    runtime::Mutex<std::unordered_map<std::int64_t, ActiveOverlay>> active;

private:
    OverlayState() = default;
};

struct RecentDismissal {
    std::int64_t firing_id = 0;
    std::int64_t reminder_id = 0;
    std::chrono::steady_clock::time_point at;  // when it was pushed

    bool operator==(const RecentDismissal&) const = default;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The dismissals made by the tray, the shortcut or the dismiss command, each
// undoable for 10 s; undone newest first. Expired entries are discarded only
// when somebody pops.
class RecentDismissals {
public:
    static constexpr std::chrono::steady_clock::duration kWindow = std::chrono::seconds(10);
    static constexpr std::size_t kMaxEntries = 5;

    // The clock is injectable so the window can be exercised without waiting.
    explicit RecentDismissals(MonotonicClock clock = std::chrono::steady_clock::now);

    // Remembers a dismissal; the oldest is forgotten beyond five. Never waits or fails.
    void push_recent(std::int64_t firing_id, std::int64_t reminder_id);
    // The newest dismissal at most 10 s old, after discarding the older ones.
    std::optional<RecentDismissal> pop_recent();

    // The entries as they stand, oldest first.
    std::deque<RecentDismissal> entries() const;

private:
    struct Contents {
        std::deque<RecentDismissal> entries;  // oldest at the front; `at` never decreases
        std::chrono::steady_clock::duration window = kWindow;
    };

    const MonotonicClock clock_;
    runtime::Mutex<Contents> contents_;
};

}  // namespace vorlix::overlay
