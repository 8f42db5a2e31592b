/*
 * Tests the task runtime: spawned tasks spread over worker threads, delayed tasks wait without
 * holding a worker, shutdown finishes running and queued work and then refuses new tasks, and a
 * task that throws aborts the process. Tasks coordinate through Rendezvous, which blocks each
 * caller until a set number have arrived or a time limit passes. Results are gathered in atomics
 * or in the runtime's Mutex wrapper and checked after shutdown or destruction, once no task can
 * still be writing them.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mutex.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::runtime::Runtime;
using Clock = std::chrono::steady_clock;

// Lets tasks wait for each other with a bound, so a fault fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(int expected) : expected_(expected) {}
    // Arrives and waits until all have arrived; false if that did not happen in time.
    bool arrive_and_wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_);
        ++arrived_;
        // Waking the earlier arrivers lets them re-check the count, so the last arrival releases
        // everyone already waiting.
        cv_.notify_all();
        // The predicate form returns at once if the count is already reached, ignores spurious
        // wakeups, and yields false only when the limit passes with arrivals still short.
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Only read or changed while m_ is held.
    int arrived_ = 0;
    const int expected_;
};

// Each of the 4 tasks blocks until all 4 have arrived, so the rendezvous succeeds only if 4
// workers run them at the same time; with fewer threads each wait would time out after 10 s and
// met would stay below 4.
TEST(Runtime, TasksRunConcurrentlyOnEveryWorker) {
    constexpr int kWorkers = 4;
    Runtime rt(kWorkers);
    EXPECT_EQ(rt.workers(), unsigned{kWorkers});
    Rendezvous all(kWorkers);
    vorlix::runtime::Mutex<std::set<std::thread::id>> threads;
    std::atomic<int> met{0};
    for (int i = 0; i < kWorkers; ++i) {
        rt.spawn([&] {
            threads.lock()->insert(std::this_thread::get_id());
            if (all.arrive_and_wait()) ++met;
        });
    }
    rt.shutdown();
    EXPECT_EQ(met.load(), kWorkers);
    EXPECT_EQ(threads.lock()->size(), std::size_t{kWorkers});
    // No task ran on the test thread, so spawn never runs a task inline on its caller.
    EXPECT_EQ(threads.lock()->count(std::this_thread::get_id()), 0u);
}

// 12 timers exceed the 2 workers; if a pending timer held a worker, the two meeting tasks could
// not run together and their rendezvous would time out.
TEST(Runtime, PendingTimersHoldNoWorker) {
    constexpr int kWorkers = 2;
    constexpr int kTimers = 12;
    constexpr auto kDelay = 1s;
    Runtime rt(kWorkers);
    std::atomic<int> fired{0};
    std::atomic<bool> early{false};
    const auto start = Clock::now();
    for (int i = 0; i < kTimers; ++i) {
        rt.spawn_after(kDelay, [&] {
            if (Clock::now() - start < kDelay) early = true;
            ++fired;
        });
    }
    // Both workers must be free to meet while every timer still waits.
    Rendezvous both(kWorkers);
    std::atomic<int> met{0};
    // Starts at -1 so a meeting that never happened cannot pass as zero timers fired.
    std::atomic<int> fired_while_meeting{-1};
    for (int i = 0; i < kWorkers; ++i) {
        rt.spawn([&] {
            if (both.arrive_and_wait()) {
                // The meeting finishes long before the 1 s delay, so the expected count here is 0.
                fired_while_meeting = fired.load();
                ++met;
            }
        });
    }
    // Timers are not cancelled: wait for them before shutting down.
    while (fired.load() < kTimers && Clock::now() - start < 30s) std::this_thread::sleep_for(10ms);
    rt.shutdown();

    EXPECT_EQ(met.load(), kWorkers);
    EXPECT_EQ(fired_while_meeting.load(), 0);
    EXPECT_EQ(fired.load(), kTimers);
    EXPECT_FALSE(early.load()) << "a timer fired before its delay";
}

TEST(Runtime, TimersFireInTheOrderOfTheirDeadlines) {
    // One worker and deadlines pushed as 150, 50, 100 ms, so the expected order 1, 2, 3 follows
    // the deadlines, not the order of the calls.
    Runtime rt(1);
    vorlix::runtime::Mutex<std::vector<int>> order;
    rt.spawn_after(150ms, [&] { order.lock()->push_back(3); });
    rt.spawn_after(50ms, [&] { order.lock()->push_back(1); });
    rt.spawn_after(100ms, [&] { order.lock()->push_back(2); });
    const auto start = Clock::now();
    while (order.lock()->size() < 3 && Clock::now() - start < 30s) std::this_thread::sleep_for(5ms);
    rt.shutdown();
    EXPECT_EQ(*order.lock(), (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, ShutdownWaitsForRunningAndQueuedTasksAndRefusesNewOnes) {
    Runtime rt(2);
    std::atomic<int> finished{0};
    // Six 50 ms tasks on 2 workers leave at least four still queued when shutdown is called; all
    // six must still finish.
    for (int i = 0; i < 6; ++i) {
        rt.spawn([&] {
            vorlix::runtime::sleep_for(50ms);
            ++finished;
        });
    }
    rt.shutdown();
    EXPECT_EQ(finished.load(), 6);

    // Both spawn forms are ignored after shutdown, so the count stays at 6.
    rt.spawn([&] { ++finished; });
    rt.spawn_after(0ms, [&] { ++finished; });
    rt.shutdown();  // a second call is harmless
    EXPECT_EQ(finished.load(), 6);
}

TEST(Runtime, DestructorWaitsForRunningTasks) {
    std::atomic<bool> finished{false};
    {
        Runtime rt(1);
        std::atomic<bool> started{false};
        rt.spawn([&] {
            started = true;
            vorlix::runtime::sleep_for(100ms);
            finished = true;
        });
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(finished.load());
}

TEST(Runtime, ATimerNotYetDueDoesNotHoldUpShutdown) {
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    {
        Runtime rt(1);
        // The timer is an hour away; leaving the scope must drop it unrun, and the 30 s bound
        // catches a destructor that waits for it.
        rt.spawn_after(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran.load());
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST(Runtime, SleepUntilWaitsForTheMonotonicDeadline) {
    const auto deadline = Clock::now() + 30ms;
    vorlix::runtime::sleep_until(deadline);
    EXPECT_GE(Clock::now(), deadline);
}

TEST(RuntimeDeathTest, ATaskThatThrowsAbortsWithTheExceptionText) {
    // The threadsafe style re-runs the test binary for the death test, which avoids forking a
    // process that already has worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt(1);
            rt.spawn([] { throw std::runtime_error("broken invariant 42"); });
            rt.shutdown();
        },
        "broken invariant 42");
}

// Values are t * 500 + i, so all 8 × 500 = 4000 pushes are distinct; a set of equal size shows no
// push was lost or doubled under the lock.
TEST(RuntimeMutex, GuardsTheValueAcrossThreadsAndWithReturnsACopy) {
    Runtime rt(4);
    vorlix::runtime::Mutex<std::vector<int>> values;
    constexpr int kTasks = 8;
    constexpr int kEach = 500;
    for (int t = 0; t < kTasks; ++t) {
        rt.spawn([&values, t] {
            for (int i = 0; i < kEach; ++i) values.lock()->push_back(t * kEach + i);
        });
    }
    rt.shutdown();

    // The lambda returns a reference, but the result is stored into a new vector, so copy holds
    // its own elements.
    std::vector<int> copy = values.with([](std::vector<int>& v) -> std::vector<int>& { return v; });
    values.lock()->clear();  // the copy is not a view into the guarded value
    std::set<int> distinct(copy.begin(), copy.end());
    EXPECT_EQ(copy.size(), std::size_t{kTasks * kEach});
    EXPECT_EQ(distinct.size(), copy.size());
    // A const-reference callable can read through with as well; after clear the guarded vector is
    // empty while copy keeps its 4000 values.
    EXPECT_TRUE(values.with([](const std::vector<int>& v) { return v.empty(); }));
}

}  // namespace
