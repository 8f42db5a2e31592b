/*
 * Exercises a bounded broadcast channel: `channel<T>(capacity)` yields a sender and a receiver,
 * and every receive returns a variant that is a value, `Lagged{missed}`, `Empty`, `Closed` or
 * `Timeout`. Each receiver keeps only the newest `capacity` messages, so a slow one first gets one
 * `Lagged` report and then the retained messages in order. Senders can be copied, and the channel
 * closes once the last live one drops, but only after the buffered messages are drained. `send`
 * returns how many receivers it reached, and `subscribe` adds receivers. The tests check
 * single-threaded arithmetic, blocking and deadlines across threads, and concurrent senders with
 * and without throttling.
 */
#include "runtime/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scheduler/signal.hpp"

namespace {

using namespace std::chrono_literals;
namespace bc = vorlix::runtime::broadcast;

// Every channel here holds 16 messages, and each lag count below is derived from it. For example,
// 17 sends leave 2..17, so 1 message is missed.
constexpr std::size_t kCapacity = 16;

// Returns the int if the result holds one, and nullopt for any other alternative, so a wrong
// alternative shows up as a readable mismatch.
template <class V>
std::optional<int> value_of(const V& r) {
    if (const int* v = std::get_if<int>(&r)) return *v;
    return std::nullopt;
}

// Returns the `missed` count if the result is `Lagged`, and nullopt otherwise.
template <class V>
std::optional<std::uint64_t> lag_of(const V& r) {
    if (const auto* l = std::get_if<bc::Lagged>(&r)) return l->missed;
    return std::nullopt;
}

// One row of the lag table. When sends exceed the capacity, lagged is sends − 16 and first is
// lagged + 1; otherwise nothing is lagged and first is 1.
struct LagCase {
    int sends;
    std::optional<std::uint64_t> lagged;  // reported before the first value
    int first;                            // the oldest value still received
    friend void PrintTo(const LagCase& c, std::ostream* os) { *os << c.sends << " sends"; }
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// The receiver sits still while `sends` messages 1..sends go out.
TEST_P(BroadcastLag, ReportsTheLossThenDeliversTheRetainedInOrderThenCloses) {
    const LagCase& c = GetParam();
    auto [tx, rx] = bc::channel<int>(kCapacity);
    // The single receiver is the only subscriber, so each send reports reaching exactly one.
    for (int i = 1; i <= c.sends; ++i) EXPECT_EQ(tx.send(i), 1u);

    auto r = rx.try_recv();
    // The loss is reported once, ahead of the first retained value, and only when more than the
    // capacity went out unread.
    if (c.lagged) {
        EXPECT_EQ(lag_of(r), c.lagged);
        r = rx.try_recv();
    }
    for (int expected = c.first; expected <= c.sends; ++expected) {
        ASSERT_EQ(value_of(r), expected);
        r = rx.try_recv();
    }
    EXPECT_TRUE(std::holds_alternative<bc::Empty>(r));

    { auto gone = std::move(tx); }
    // After the sender drops and the buffer is drained, `recv` reports `Closed` instead of
    // blocking.
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(rx.try_recv()));
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(rx.recv()));
}

// For example, 40 sends keep 25..40, which are 16 values, and report 40 − 16 = 24 missed.
INSTANTIATE_TEST_SUITE_P(Broadcast, BroadcastLag,
                         ::testing::Values(LagCase{1, std::nullopt, 1}, LagCase{16, std::nullopt, 1},
                                           LagCase{17, 1, 2}, LagCase{32, 16, 17}, LagCase{40, 24, 25}));

TEST(Broadcast, LagIsCountedFromWhereTheReceiverStands) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    for (int i = 1; i <= 10; ++i) tx.send(i);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(value_of(rx.recv()), i);
    // The receiver stands at 6, and 25 messages are now sent. The ring keeps 10..25, so 6..9 are
    // lost, which is 4.
    for (int i = 11; i <= 25; ++i) tx.send(i);  // 6..9 are overwritten

    EXPECT_EQ(lag_of(rx.recv()), 4u);
    for (int i = 10; i <= 25; ++i) ASSERT_EQ(value_of(rx.recv()), i);

    // Caught up, it can lag again.
    for (int i = 26; i <= 43; ++i) tx.send(i);
    // 26..43 is 18 sends. The ring keeps 28..43, so 26 and 27 are reported as 2 missed.
    EXPECT_EQ(lag_of(rx.recv()), 2u);
    EXPECT_EQ(value_of(rx.recv()), 28);
}

TEST(Broadcast, MessagesBufferedWhenTheLastSenderDropsComeBeforeClosed) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    auto copy = tx;
    tx.send(1);
    copy.send(2);
    { auto gone = std::move(tx); }
    copy.send(3);  // the copy keeps the channel open
    { auto gone = std::move(copy); }

    EXPECT_EQ(value_of(rx.recv()), 1);
    // A deadline of now still returns a value that is already buffered.
    EXPECT_EQ(value_of(rx.recv_until(std::chrono::steady_clock::now())), 2);
    EXPECT_EQ(value_of(rx.try_recv()), 3);
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(rx.recv()));
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(rx.recv_until(std::chrono::steady_clock::now() + 1h)));
}

TEST(Broadcast, EveryReceiverGetsEveryMessageSentAfterItSubscribed) {
    auto [tx, first] = bc::channel<int>(kCapacity);
    tx.send(1);
    // A new receiver starts at the next send, so it never sees 1, and `send` now reaches two.
    auto second = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);

    EXPECT_EQ(value_of(first.recv()), 1);
    EXPECT_EQ(value_of(first.recv()), 2);
    EXPECT_EQ(value_of(second.recv()), 2);
    EXPECT_TRUE(std::holds_alternative<bc::Empty>(second.try_recv()));

    // One receiver lagging leaves the other's view intact.
    for (int i = 3; i <= 20; ++i) {
        tx.send(i);
        ASSERT_EQ(value_of(second.recv()), i);
    }
    // `first` still stands at 3. Sends 3..20 are 18 messages; the ring keeps 5..20, so 3 and 4 are
    // lost, which is 2.
    EXPECT_EQ(lag_of(first.recv()), 2u);

    { auto gone = std::move(first); }
    EXPECT_EQ(tx.send(21), 1u);
    { auto gone = std::move(second); }
    // With no receivers left, a send reaches nobody and returns 0.
    EXPECT_EQ(tx.send(22), 0u);
}

TEST(Broadcast, MovedFromEndsAreInert) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    auto moved_rx = std::move(rx);
    auto moved_tx = std::move(tx);
    // Using the moved-from ends is allowed and does nothing.
    EXPECT_EQ(tx.send(1), 0u);
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(rx.recv()));
    EXPECT_EQ(moved_tx.send(2), 1u);
    EXPECT_EQ(value_of(moved_rx.recv()), 2);
    // The moved-from sender never counted, so dropping the live one closes.
    { auto gone = std::move(moved_tx); }
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(moved_rx.recv()));
}

TEST(Broadcast, BlockedReceiverWakesForAValueFromAnotherThread) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    // `rx` is captured by reference; `got.get()` is reached before `rx` leaves scope, which keeps
    // the reference valid.
    auto got = std::async(std::launch::async, [&rx] { return rx.recv(); });
    std::this_thread::sleep_for(20ms);  // let it block first; the outcome does not depend on it
    tx.send(7);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(value_of(got.get()), 7);
}

TEST(Broadcast, BlockedReceiverWakesWithClosedWhenTheLastSenderDrops) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    auto copy = tx;
    auto got = std::async(std::launch::async, [&rx] { return rx.recv(); });
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    // While the copy lives, the channel stays open and the blocked `recv` must not return.
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);  // a copy still sends
    // The copy is dropped on another thread, which shows that closing wakes a receiver blocked
    // elsewhere.
    std::thread([c = std::move(copy)]() mutable { auto gone = std::move(c); }).join();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<bc::Closed>(got.get()));
}

TEST(Broadcast, RecvUntilTimesOutAtTheDeadlineAndWakesForAValueBeforeIt) {
    auto [tx, rx] = bc::channel<int>(kCapacity);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<bc::Timeout>(rx.recv_until(start + 50ms)));
    // With nothing sent, `recv_until` waits until at least the deadline before it returns
    // `Timeout`.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A deadline in the past still hands out what is already there.
    tx.send(1);
    EXPECT_EQ(value_of(rx.recv_until(start)), 1);
    // With the buffer empty, a past deadline returns `Timeout` at once.
    EXPECT_TRUE(std::holds_alternative<bc::Timeout>(rx.recv_until(start)));

    std::jthread sender([&tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(2);
    });
    EXPECT_EQ(value_of(rx.recv_until(std::chrono::steady_clock::now() + 1h)), 2);
}

struct Stamped {
    int sender;
    int seq;
};

// Credits bound the messages in flight to the capacity, so the receiver keeps
// up by construction while the ring wraps thousands of times.
TEST(Broadcast, ManySendersWithAReceiverThatKeepsUpLoseNothingAndDuplicateNothing) {
    constexpr int kSenders = 8;
    constexpr int kPerSender = 4000;
    auto [tx, rx] = bc::channel<Stamped>(kCapacity);
    // There are 16 credits. A sender takes one per send and the receiver returns one per value, so
    // at most 16 messages are ever unread and the ring cannot overwrite any.
    std::counting_semaphore<> credits(kCapacity);

    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // Each thread owns its own sender copy, so the channel closes only after every thread has
        // finished and the original is dropped.
        senders.emplace_back([s, &credits, mine = tx] {
            for (int i = 0; i < kPerSender; ++i) {
                credits.acquire();
                mine.send(Stamped{s, i});
            }
        });
    }
    { auto gone = std::move(tx); }

    // This holds the next expected sequence per sender. An exact match proves per-sender order
    // with no gap and no repeat.
    std::vector<int> next(kSenders, 0);
    int received = 0;
    int lags = 0;
    for (;;) {
        auto r = rx.recv();
        if (std::holds_alternative<bc::Closed>(r)) break;
        if (std::holds_alternative<bc::Lagged>(r)) {
            ++lags;
            continue;
        }
        const Stamped m = std::get<Stamped>(r);
        // Returning the credit before the checks keeps senders moving even if an assertion fails
        // and the loop exits.
        credits.release();
        ASSERT_EQ(m.seq, next[m.sender]) << "sender " << m.sender;
        ++next[m.sender];
        ++received;
    }
    EXPECT_EQ(lags, 0);
    EXPECT_EQ(received, kSenders * kPerSender);
}

// Unthrottled senders overrun the receiver: whatever it misses is counted by
// Lagged, and what it gets is never out of order or repeated.
TEST(Broadcast, UnderOverrunEveryMessageIsEitherReceivedOrCountedAsLost) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 5000;
    auto [tx, rx] = bc::channel<Stamped>(kCapacity);
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, mine = tx] {
            for (int i = 0; i < kPerSender; ++i) mine.send(Stamped{s, i});
        });
    }
    { auto gone = std::move(tx); }

    // This holds the last sequence seen per sender, starting at −1. Strictly rising values allow
    // gaps from loss but reject repeats and reordering.
    std::vector<int> last(kSenders, -1);
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    for (;;) {
        auto r = rx.recv();
        if (std::holds_alternative<bc::Closed>(r)) break;
        if (const auto* l = std::get_if<bc::Lagged>(&r)) {
            EXPECT_GT(l->missed, 0u);
            lost += l->missed;
            continue;
        }
        const Stamped m = std::get<Stamped>(r);
        ASSERT_GT(m.seq, last[m.sender]);
        last[m.sender] = m.seq;
        ++received;
    }
    // Every message is either delivered or counted in some `Lagged` report; none vanishes
    // uncounted.
    EXPECT_EQ(received + lost, std::uint64_t{kSenders} * kPerSender);
    // After its last lag the receiver went on from the oldest retained message to the end.
    EXPECT_GE(received, kCapacity);
}

TEST(Broadcast, SchedulerSignalsCarryTheirPayload) {
    using namespace vorlix::scheduler;
    auto [tx, rx] = signal_channel();
    // This is a fixed time point, used only as a payload that must compare equal after the trip.
    const auto until = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2030) /
                                                                                    1 / 2));
    tx.send(Pause{});
    tx.send(Snooze{until});
    EXPECT_EQ(std::get<SchedulerSignal>(rx.recv()), SchedulerSignal(Pause{}));
    EXPECT_EQ(std::get<SchedulerSignal>(rx.recv()), SchedulerSignal(Snooze{until}));

    // Pause and Snooze were already read, so the ring is empty. `kSignalCapacity` + 1 sends
    // overflow it by exactly one, which is reported as 1 missed.
    for (std::size_t i = 0; i <= kSignalCapacity; ++i) tx.send(RemindersChanged{});
    EXPECT_EQ(lag_of(rx.recv()), 1u);
}

}  // namespace
