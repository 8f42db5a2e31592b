#pragma once
// The asynchronous runtime: a small fixed pool of worker threads that runs
// detached tasks and timers. The scheduler, the command bodies and the overlay
// timers run here; handlers on the main thread or on listener threads only
// spawn a task and return.

#include <chrono>
#include <functional>
#include <memory>

namespace vorlix::runtime {

class Runtime {
public:
    explicit Runtime(unsigned workers = 4);
    // Same as shutdown().
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs the task on a worker, detached; tasks run concurrently. A task that
    // throws is a broken invariant: the exception's text goes to stderr and
    // the process aborts. After shutdown() has begun the task is dropped.
    void spawn(std::function<void()> task);

    // Runs the task on a worker once the delay has passed on the monotonic
    // clock. No worker is held while the timer waits. Timers are never
    // cancelled; one that has not come due when shutdown() begins is dropped.
    void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

    // Stops accepting tasks, waits until every task already spawned (queued or
    // running) has finished, drops the pending timers and joins the workers.
    // Idempotent. Must not be called from one of this runtime's tasks.
    void shutdown();

    unsigned workers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Blocks the calling thread for the duration, measured on the monotonic clock;
// for the rare task that must wait in place.
void sleep_for(std::chrono::steady_clock::duration duration);
void sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace vorlix::runtime
