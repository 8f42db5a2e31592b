#include "overlay/state.hpp"

#include <utility>

namespace vorlix::overlay {

std::shared_ptr<OverlayState> OverlayState::create() {
    return std::shared_ptr<OverlayState>(new OverlayState());
}

RecentDismissals::RecentDismissals(MonotonicClock clock) : clock_(std::move(clock)) {}

void RecentDismissals::push_recent(std::int64_t firing_id, std::int64_t reminder_id) {
    auto c = contents_.lock();
    // Read under the lock so that `at` never decreases along the deque.
    c->entries.push_back(RecentDismissal{firing_id, reminder_id, clock_()});
    while (c->entries.size() > kMaxEntries) c->entries.pop_front();
}

std::optional<RecentDismissal> RecentDismissals::pop_recent() {
    using time_point = std::chrono::steady_clock::time_point;
    auto c = contents_.lock();
    const time_point now = clock_();
    // now - window may lie before the earliest representable instant; then no
    // entry can be older than the window and nothing is discarded.
    if (now >= time_point::min() + c->window) {
        const time_point cutoff = now - c->window;
        while (!c->entries.empty() && c->entries.front().at < cutoff) c->entries.pop_front();
    }
    if (c->entries.empty()) return std::nullopt;
    RecentDismissal newest = c->entries.back();
    c->entries.pop_back();
    return newest;
}

std::deque<RecentDismissal> RecentDismissals::entries() const {
    return contents_.with([](const Contents& c) { return c.entries; });
}

}  // namespace vorlix::overlay
