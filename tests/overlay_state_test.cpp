/*
 * Exercises the overlay's shared state and its undo list of dismissals. OverlayState::create
 * returns a handle whose preview slot (an optional PreviewOverlay) and active map (ActiveOverlay
 * records keyed by firing id) are each reached through lock(), which yields a guard, and one test
 * holds both guards on different threads at once. RecentDismissals takes a monotonic clock
 * function, so the table test replays pushes and pops at chosen FakeClock readings and checks each
 * pop and the entries left, oldest first. The table pins five entries at most, a ten-second window
 * inclusive at its end, and age checked only on pop.
 */
#include "overlay/state.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vorlix::overlay::ActiveOverlay;
using vorlix::overlay::OverlayState;
using vorlix::overlay::PreviewOverlay;
using vorlix::overlay::RecentDismissal;
using vorlix::overlay::RecentDismissals;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

TEST(OverlayState, NewStateHasNoPreviewAndNoActiveOverlays) {
    auto state = OverlayState::create();
    EXPECT_FALSE(state->preview.lock()->has_value());
    EXPECT_TRUE(state->active.lock()->empty());
    // Two calls give handles that compare unequal, so each create makes its own state.
    EXPECT_NE(state, OverlayState::create());
}

TEST(OverlayState, StoringAFiringAgainReplacesItsRecordAndRemovingAnAbsentIdFindsNothing) {
    auto state = OverlayState::create();
    const ActiveOverlay first{{"overlay-7-1-m0"}, "2030-01-02T03:04:05+00:00", "ripple", 3, 400};
    const ActiveOverlay second{{"overlay-7-2-m0", "overlay-7-2-m1"}, "2030-01-02T03:04:06+00:00", "none", 3, 0};
    // Both records go under firing id 7; insert_or_assign overwrites, so afterwards the map holds
    // one entry, the second record.
    state->active.lock()->insert_or_assign(7, first);
    state->active.lock()->insert_or_assign(7, second);
    {
        // The guard lives only in this block, so it is released before the next lock() calls on
        // the same map.
        auto active = state->active.lock();
        ASSERT_EQ(active->size(), 1u);
        EXPECT_EQ(active->at(7), second);
    }
    // Extracting an absent id returns an empty node handle and leaves the map as it was.
    EXPECT_TRUE(state->active.lock()->extract(8).empty());
    auto taken = state->active.lock()->extract(7);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.mapped(), second);
    // The earlier extract removed id 7, so taking it again finds nothing.
    EXPECT_TRUE(state->active.lock()->extract(7).empty());
}

TEST(OverlayState, PreviewSlotSwapsAndTakes) {
    auto state = OverlayState::create();
    const PreviewOverlay a{{"overlay-preview-1-1-m0"}, "flash", 300};
    const PreviewOverlay b{{"overlay-preview-2-1-m0"}, "sparkle", 500};
    // std::exchange stores its new value and returns the old one, so the three lines see the slot
    // empty, then a, then b; exchanging in nullopt takes b out and leaves the slot empty.
    EXPECT_EQ(std::exchange(*state->preview.lock(), a), std::nullopt);
    EXPECT_EQ(std::exchange(*state->preview.lock(), b), a);
    EXPECT_EQ(std::exchange(*state->preview.lock(), std::nullopt), b);
    EXPECT_FALSE(state->preview.lock()->has_value());
}

TEST(OverlayState, ThePreviewAndTheActiveMapHaveLocksOfTheirOwn) {
    auto state = OverlayState::create();
    std::future<void> other;
    std::future_status status{};
    {
        // While this thread holds the active map's guard, another thread locks the preview; if
        // both shared one lock that thread would block, and wait_for would report a timeout after
        // 10 s instead of ready.
        auto active = state->active.lock();
        other = std::async(std::launch::async, [&state] {
            state->preview.lock()->emplace(PreviewOverlay{{"overlay-preview-1-1-m0"}, "none", 0});
        });
        status = other.wait_for(10s);
    }  // released before `other` waits for its thread, so a fault fails instead of hanging
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(state->preview.lock()->has_value());
}

// A clock the test moves by hand; times are offsets from an arbitrary origin.
struct FakeClock {
    TimePoint now{};
    // The closure captures this, so the clock must outlive any RecentDismissals given it, and
    // every change to now is seen on the next call.
    vorlix::overlay::MonotonicClock fn() {
        return [this] { return now; };
    }
};

// One scripted action; a firing id of 0 marks a pop that must return nothing, so no case pushes id
// 0.
struct Step {
    enum Kind { Push, Pop } kind;
    Duration at;                            // clock reading for the step
    std::int64_t firing_id;                 // pushed, or expected back from a pop (0: nothing)
};

Step push(Duration at, std::int64_t firing) { return {Step::Push, at, firing}; }
Step pop(Duration at, std::int64_t expected) { return {Step::Pop, at, expected}; }

struct DismissalCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> remaining;  // firing ids left, oldest first
    // gtest picks up this PrintTo and shows only the case name when it reports a parameter.
    friend void PrintTo(const DismissalCase& c, std::ostream* os) { *os << c.name; }
};

class RecentDismissalsTable : public ::testing::TestWithParam<DismissalCase> {};

TEST_P(RecentDismissalsTable, FollowsTheUndoRules) {
    const DismissalCase& c = GetParam();
    FakeClock clock;
    RecentDismissals recent(clock.fn());
    for (const Step& step : c.steps) {
        // The clock is set from the origin rather than advanced, so steps with the same offset
        // share one reading.
        clock.now = TimePoint{} + step.at;
        if (step.kind == Step::Push) {
            // The reminder id is derived from the firing id, e.g. firing 3 gets reminder 300, so a
            // pop can check that both fields travel together.
            recent.push_recent(step.firing_id, step.firing_id * 100);
            continue;
        }
        const std::optional<RecentDismissal> got = recent.pop_recent();
        if (step.firing_id == 0) {
            // The message after << is built only when the expectation fails, that is when got
            // holds a value, so got-> is reached only then.
            EXPECT_FALSE(got.has_value()) << "pop at " << step.at.count() << " returned " << got->firing_id;
            continue;
        }
        // The assertion ends the case on an empty result, before the dereferences below.
        ASSERT_TRUE(got.has_value()) << "pop at " << step.at.count();
        EXPECT_EQ(got->firing_id, step.firing_id);
        EXPECT_EQ(got->reminder_id, step.firing_id * 100);
    }
    std::vector<std::int64_t> left;
    // entries() is read after every step, so it shows what the pops and the five-entry limit left
    // behind.
    for (const RecentDismissal& d : recent.entries()) left.push_back(d.firing_id);
    EXPECT_EQ(left, c.remaining);
}

// Worked cases: NewestFourSecondsOldestTwelve pops at 12 s with a cutoff of 2 s, so entry 1 from 0
// s is dropped and entry 2, four seconds old, is returned; OnlyTheExpiredAreDiscarded pops at 12
// s, drops the 0 s entry, returns 3 and keeps 2, five seconds old; CutoffBeforeTheClockOrigin pops
// at 4 s, where the cutoff of -6 s lies before the origin and nothing is dropped. The name lambda
// turns each case name into its test name, so names must be distinct valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    RecentDismissals, RecentDismissalsTable,
    ::testing::Values(
        DismissalCase{"SixPushesLeaveFiveAndTheFirstIsGone",
                      {push(0s, 1), push(1s, 2), push(1s, 3), push(2s, 4), push(2s, 5), push(3s, 6)},
                      {2, 3, 4, 5, 6}},
        DismissalCase{"UndoneNewestFirstWithinTheWindow",
                      {push(0s, 1), push(3s, 2), pop(5s, 2), pop(8s, 1), pop(8s, 0)},
                      {}},
        DismissalCase{"ElevenSecondsAfterTheOnlyOneReturnsNothing", {push(0s, 1), pop(11s, 0)}, {}},
        DismissalCase{"NewestFourSecondsOldestTwelve", {push(0s, 1), push(8s, 2), pop(12s, 2)}, {}},
        DismissalCase{"OnlyTheExpiredAreDiscarded",
                      {push(0s, 1), push(7s, 2), push(8s, 3), pop(12s, 3)},
                      {2}},
        DismissalCase{"ExactlyTheWindowOldStays", {push(0s, 1), pop(10s, 1)}, {}},
        DismissalCase{"OneTickPastTheWindowIsGone", {push(0s, 1), push(1s, 2), pop(10s + 1ns, 2)}, {}},
        DismissalCase{"PushesNeverDiscardByAge", {push(0s, 1), push(60s, 2)}, {1, 2}},
        DismissalCase{"PopsAfterSixPushesReturnTheLastFive",
                      {push(0s, 1), push(0s, 2), push(0s, 3), push(0s, 4), push(0s, 5), push(0s, 6),
                       pop(1s, 6), pop(1s, 5), pop(1s, 4), pop(1s, 3), pop(1s, 2), pop(1s, 0)},
                      {}},
        DismissalCase{"PopOnEmptyReturnsNothing", {pop(0s, 0)}, {}},
        DismissalCase{"CutoffBeforeTheClockOrigin", {push(0s, 1), push(2s, 2), pop(4s, 2), pop(4s, 1)}, {}}),
    [](const ::testing::TestParamInfo<DismissalCase>& info) { return std::string(info.param.name); });

TEST(RecentDismissals, CutoffBelowTheEarliestInstantKeepsEverything) {
    FakeClock clock;
    // Starting at the earliest representable instant puts the pop's cutoff below the clock's
    // range; the expectation is that everything is kept rather than the entry dropped.
    clock.now = TimePoint::min();
    RecentDismissals recent(clock.fn());
    recent.push_recent(1, 10);
    clock.now = TimePoint::min() + 3s;  // now - 10 s is not representable
    const auto got = recent.pop_recent();
    ASSERT_TRUE(got.has_value());
    // The whole record is compared, including its stamp, which is the clock reading at the push.
    EXPECT_EQ(*got, (RecentDismissal{1, 10, TimePoint::min()}));
}

TEST(RecentDismissals, RealClockStampsThePush) {
    // The default constructor uses steady_clock, so the stamp must lie between the readings taken
    // just before and just after the push.
    RecentDismissals recent;
    const auto before = std::chrono::steady_clock::now();
    recent.push_recent(4, 2);
    const auto after = std::chrono::steady_clock::now();
    const auto got = recent.pop_recent();
    ASSERT_TRUE(got.has_value());
    EXPECT_GE(got->at, before);
    EXPECT_LE(got->at, after);
}

}  // namespace
