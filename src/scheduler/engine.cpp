#include "scheduler/engine.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "logging.hpp"
#include "overlay/mod.hpp"
#include "records.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/pause.hpp"
#include "scheduler/queue.hpp"
#include "time_util.hpp"

namespace vorlix::scheduler {

namespace {

using runtime::broadcast::Closed;
using runtime::broadcast::Lagged;
using runtime::broadcast::Timeout;
using UtcTime = std::chrono::system_clock::time_point;

class RealEngineClock final : public EngineClock {
public:
    UtcTime utc_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
    WaitOutcome wait(SignalReceiver& rx, std::chrono::steady_clock::time_point deadline,
                     std::stop_token stop) override {
        WaitOutcome outcome = rx.recv_until(deadline, stop);
        if (stop.stop_requested()) return Closed{};
        return outcome;
    }
};

struct Schedule {
    std::string cron_expr;
    std::int64_t enabled = 0;
};

Result<std::int64_t> insert_firing(const sql::Pool& pool, std::int64_t reminder_id, const std::string& fired_at) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_one<std::int64_t>("INSERT INTO firings (reminder_id, fired_at) VALUES (?1, ?2) RETURNING id",
                                         {sql::bind(reminder_id), sql::bind(fired_at)},
                                         [](const sql::Row& row) { return row.get_i64("id"); });
}

Result<std::optional<Schedule>> load_schedule(const sql::Pool& pool, std::int64_t reminder_id) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_optional<Schedule>("SELECT cron_expr, enabled FROM reminders WHERE id = ?1",
                                          {sql::bind(reminder_id)}, [](const sql::Row& row) -> Result<Schedule> {
                                              VX_TRY(auto expr, row.get_text("cron_expr"));
                                              VX_TRY(auto enabled, row.get_i64("enabled"));
                                              return Schedule{std::move(expr), enabled};
                                          });
}

// Everything the task owns; it is the only user, so nothing here is locked.
class Engine {
public:
    Engine(runtime::Runtime& rt, shell::App& app, sql::Pool pool, SignalReceiver rx,
           std::shared_ptr<overlay::OverlayState> overlay, EngineClock& clock, std::stop_token stop)
        : rt_(rt),
          app_(app),
          pool_(std::move(pool)),
          rx_(std::move(rx)),
          overlay_(std::move(overlay)),
          clock_(clock),
          stop_(std::move(stop)),
          // Capture the clock, not the engine: a glow's timeout timer may outlive the task.
          wall_([&clock] { return clock.utc_now(); }),
          mono_([&clock] { return clock.mono_now(); }) {}

    void run() {
        (void)clock_step();  // the first reading of both clocks
        state_ = load_pause(pool_, wall_);
        if (!std::holds_alternative<Running>(state_))
            log::info(kEngineTarget, "scheduler: starting paused ({})", debug_text(state_));
        if (auto built = rebuild_queue(pool_, queue_, wall_); !built)
            log::warn(kEngineTarget, "scheduler: initial heap build failed: {}", built.error());

        for (;;) {
            end_snooze_if_due();
            const auto length = wait_length();
            if (!act(clock_.wait(rx_, clock_.mono_now() + length, stop_))) return;
        }
    }

private:
    void end_snooze_if_due() {
        const auto due = [this] {
            const auto* until = std::get_if<Until>(&state_);
            return until != nullptr && clock_.utc_now() >= until->end;
        };
        if (!due()) return;
        // A step of the wall clock since the last look would end the snooze early.
        follow_clock_step();
        if (!due()) return;
        log::info(kEngineTarget, "scheduler: snooze expired, resuming");
        state_ = Running{};
        if (auto cleared = clear_pause(pool_); !cleared)
            log::warn(kEngineTarget, "scheduler: clear pause setting failed: {}", cleared.error());
        if (auto built = rebuild_queue(pool_, queue_, wall_); !built)
            log::warn(kEngineTarget, "scheduler: rebuild on auto-resume failed: {}", built.error());
    }

    // Until the earliest due time (the snooze end while snoozed), but never longer than
    // kMaxWait, so that a changed wall clock is noticed.
    std::chrono::steady_clock::duration wait_length() {
        std::optional<CronTime> deadline;
        if (const auto* until = std::get_if<Until>(&state_)) deadline = to_cron_time(until->end);
        else if (std::holds_alternative<Running>(state_) && !queue_.empty()) deadline = queue_.top()->at;
        if (!deadline) return kMaxWait;
        const CronTime now = to_cron_time(clock_.utc_now());
        if (*deadline <= now) return std::chrono::steady_clock::duration::zero();
        const auto left = *deadline - now;
        if (left > kMaxWait) return kMaxWait;
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
    }

    // Obeys what ended the wait; false when the task is to end.
    bool act(WaitOutcome outcome) {
        if (std::holds_alternative<Closed>(outcome)) {
            log::info(kEngineTarget, "scheduler: signal channel closed, exiting");
            return false;
        }
        follow_clock_step();
        if (std::holds_alternative<Timeout>(outcome)) {
            if (std::holds_alternative<Running>(state_)) {
                const UtcTime now = clock_.utc_now();
                drain(now);
                // A drain that could not read a reminder's schedule left it out of the queue:
                // the whole queue is rebuilt after each drain (at least every kMaxWait) until
                // a rebuild succeeds.
                if (rebuild_pending_) rebuild_from(now, "rebuild");
            }
            return true;
        }
        if (std::holds_alternative<Lagged>(outcome)) {
            // Lost pause signals stay lost; a lost RemindersChanged is covered here.
            refresh("rebuild after lag");
            return true;
        }
        obey(std::get<SchedulerSignal>(outcome));
        return true;
    }

    // How far the wall clock has moved against the monotonic clock since the last reading.
    std::chrono::nanoseconds clock_step() {
        const auto mono = clock_.mono_now();
        const UtcTime wall = clock_.utc_now();
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>((wall - wall_seen_) -
                                                                               (mono - mono_seen_));
        wall_seen_ = wall;
        mono_seen_ = mono;
        return step;
    }

    // After a step back the queued times lie ahead by the size of the step, and would keep
    // every reminder silent that long. After a step forward, what is overdue fires once.
    // A snooze lasts the time chosen: its end moves with the step, stored as well.
    void follow_clock_step() {
        const auto step = clock_step();
        if (step <= kClockStepLimit && step >= -kClockStepLimit) return;
        log::info(kEngineTarget, "scheduler: wall clock stepped {} by {:.3f} s, rebuilding",
                  step < step.zero() ? "back" : "forward",
                  std::chrono::duration<double>(step < step.zero() ? -step : step).count());
        if (auto* until = std::get_if<Until>(&state_)) {
            until->end += std::chrono::duration_cast<UtcTime::duration>(step);
            log::info(kEngineTarget, "scheduler: snooze now ends at {}", utc_log_text(until->end));
            if (auto saved = save_pause(pool_, state_); !saved)
                log::warn(kEngineTarget, "scheduler: persist snooze failed: {}", saved.error());
        }
        refresh("rebuild after clock step");
    }

    // Rebuilds without dropping what has fallen due: while running, that fires first, and the
    // fresh times follow the drain's now, so that an occurrence due while the rebuild is still
    // busy is queued, not lost. While paused nothing is drained: what fell due is skipped.
    void refresh(std::string_view what) {
        const UtcTime now = clock_.utc_now();
        if (std::holds_alternative<Running>(state_)) drain(now);
        rebuild_from(now, what);
    }

    void rebuild_from(UtcTime now, std::string_view what) {
        if (auto built = rebuild_queue(pool_, queue_, [now] { return now; }); !built) {
            log::warn(kEngineTarget, "scheduler: {} failed: {}", what, built.error());
            return;
        }
        rebuild_pending_ = false;
    }

    void obey(const SchedulerSignal& signal) {
        if (std::holds_alternative<RemindersChanged>(signal)) {
            log::debug(kEngineTarget, "scheduler: reminders changed, rebuilding");
            refresh("rebuild");
        } else if (std::holds_alternative<Pause>(signal)) {
            log::info(kEngineTarget, "scheduler: paused (indefinite)");
            // The state changes even when it cannot be stored: only a restart would differ.
            state_ = Indefinite{};
            if (auto saved = save_pause(pool_, state_); !saved)
                log::warn(kEngineTarget, "scheduler: persist pause failed: {}", saved.error());
        } else if (const auto* snooze = std::get_if<Snooze>(&signal)) {
            log::info(kEngineTarget, "scheduler: snoozed until {}", utc_log_text(snooze->until));
            state_ = Until{snooze->until};
            if (auto saved = save_pause(pool_, state_); !saved)
                log::warn(kEngineTarget, "scheduler: persist snooze failed: {}", saved.error());
        } else {
            log::info(kEngineTarget, "scheduler: resumed");
            state_ = Running{};
            if (auto cleared = clear_pause(pool_); !cleared)
                log::warn(kEngineTarget, "scheduler: clear pause setting failed: {}", cleared.error());
            // Entries that fell due during the pause are dropped here, never delivered late.
            if (auto built = rebuild_queue(pool_, queue_, wall_); !built)
                log::warn(kEngineTarget, "scheduler: rebuild on resume failed: {}", built.error());
        }
    }

    // Fires every entry due by `now`, each reminder once. A reminder that fails to fire
    // costs only its own glow: the others still fire, and every one of them is queued again.
    void drain(UtcTime now) {
        const CronTime due_by = to_cron_time(now);
        std::unordered_set<std::int64_t> due;
        while (!queue_.empty() && queue_.top()->at <= due_by) due.insert(queue_.pop()->reminder_id);
        if (due.empty()) return;

        const std::string fired_at = rfc3339(now);
        for (const std::int64_t reminder_id : due) {
            // Quitting mid-burst: what is not reached yet is neither fired nor written.
            if (stop_.stop_requested()) return;
            if (auto fired = fire(reminder_id, fired_at); !fired)
                log::error(kEngineTarget, "scheduler: firing reminder {} failed: {}", reminder_id, fired.error());
            requeue(reminder_id, now);
        }
    }

    Result<void> fire(std::int64_t reminder_id, const std::string& fired_at) {
        VX_TRY(const std::int64_t firing_id,
               with_context(insert_firing(pool_, reminder_id, fired_at), "insert firing"));
        log::info(kEngineTarget, "scheduler: fire reminder {} (firing {})", reminder_id, firing_id);
        app_.emit("reminder:fire", to_json(FirePayload{firing_id, reminder_id, fired_at}));
        // Returns once the glow is on screen.
        return overlay::spawn_for_firing(overlay::Context{rt_, app_, overlay_, pool_, wall_, mono_}, firing_id,
                                         reminder_id);
    }

    // Only the requeue looks at `enabled`: a reminder disabled after it was queued has fired
    // all the same. When its row cannot be read, the next pass rebuilds the whole queue.
    void requeue(std::int64_t reminder_id, UtcTime now) {
        auto schedule = load_schedule(pool_, reminder_id);
        if (!schedule) {
            log::error(kEngineTarget, "scheduler: requeue of reminder {} failed: {}", reminder_id, schedule.error());
            rebuild_pending_ = true;
            return;
        }
        if (!*schedule || (*schedule)->enabled != 1) return;
        // An expression that no longer yields a time stays out until a rebuild, silently.
        if (auto next = next_occurrence((*schedule)->cron_expr, now)) queue_.push(QueuedFire{reminder_id, *next});
    }

    runtime::Runtime& rt_;
    shell::App& app_;
    sql::Pool pool_;
    SignalReceiver rx_;
    std::shared_ptr<overlay::OverlayState> overlay_;
    EngineClock& clock_;
    std::stop_token stop_;
    WallClock wall_;
    overlay::MonotonicClock mono_;
    PauseState state_;
    FireQueue queue_;
    bool rebuild_pending_ = false;
    UtcTime wall_seen_;
    std::chrono::steady_clock::time_point mono_seen_;
};

}  // namespace

EngineClock& real_engine_clock() {
    static RealEngineClock clock;
    return clock;
}

void run_engine(runtime::Runtime& rt, shell::App& app, sql::Pool pool, SignalReceiver rx,
                std::shared_ptr<overlay::OverlayState> overlay, EngineClock& clock, std::stop_token stop) {
    Engine engine(rt, app, std::move(pool), std::move(rx), std::move(overlay), clock, std::move(stop));
    engine.run();
}

}  // namespace vorlix::scheduler
