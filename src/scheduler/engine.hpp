#pragma once
// The scheduler engine: one long-running task that makes reminders fall due. It restores the
// pause state, fills the fire queue, then waits for the earliest due time (at most 30 s) or a
// signal, obeys the signal and fires what has fallen due, until the channel closes. When the
// wall clock has stepped against the monotonic clock, the queue follows the new time and a
// snooze keeps the length it was given.

#include <chrono>
#include <memory>
#include <stop_token>
#include <variant>

#include "overlay/state.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "shell/app.hpp"
#include "sql/pool.hpp"

namespace vorlix::scheduler {

// What ended one wait: a signal, a lag, the channel's close, or the sleep running out.
using WaitOutcome = runtime::broadcast::RecvUntilResult<SchedulerSignal>;

// The engine's two clocks and its one wait: due times are read on the UTC wall clock and
// slept on the monotonic one. Tests substitute virtual time.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual std::chrono::system_clock::time_point utc_now() = 0;
    virtual std::chrono::steady_clock::time_point mono_now() = 0;
    // Whichever comes first: something to receive, or `deadline` on the monotonic clock.
    // A stop request ends the wait with Closed.
    virtual WaitOutcome wait(SignalReceiver& rx, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop) = 0;
};

// system_clock, steady_clock and the receiver's own timed wait; shared and stateless.
EngineClock& real_engine_clock();

// The longest the engine sleeps before it reads the wall clock again.
inline constexpr std::chrono::seconds kMaxWait{30};

// A move of the wall clock against the monotonic clock beyond this, either way, is a step
// (NTP correcting a fast clock, a restored virtual machine, a person setting the time): the
// queue's times belong to the old wall time, and it is computed afresh.
inline constexpr std::chrono::seconds kClockStepLimit{2};

// Runs until the channel closes or a stop is requested (both log "scheduler: signal channel
// closed, exiting"). Blocks its thread for that long: run it on a thread of its own.
void run_engine(runtime::Runtime& rt, shell::App& app, sql::Pool pool, SignalReceiver rx,
                std::shared_ptr<overlay::OverlayState> overlay, EngineClock& clock = real_engine_clock(),
                std::stop_token stop = {});

}  // namespace vorlix::scheduler
