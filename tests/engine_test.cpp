// The scheduler engine over a real database, the real overlay flow against a recording
// shell, and virtual time: hours of schedule run in milliseconds, with signals and clock
// changes scripted at chosen moments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db.hpp"
#include "fake_shell.hpp"
#include "overlay/state.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/engine.hpp"
#include "scheduler/pause.hpp"
#include "support.hpp"
#include "time_util.hpp"

namespace vorlix {
namespace {

using testing::open_db;

using namespace std::chrono;
using namespace std::chrono_literals;
using scheduler::SchedulerSignal;
using testing::FakeShell;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using TimePoint = system_clock::time_point;
namespace bc = runtime::broadcast;

// Midnight UTC of a fixed day; every time in these tests is an offset from it.
const TimePoint kDay = sys_days(2030y / January / 2);

// Virtual time for the engine. A wait first takes whatever the channel holds; otherwise it
// runs the scripted actions that fall within it (moving both clocks to each action's time)
// and finally jumps both clocks to its deadline. Actions run on the engine's thread, inside
// the wait; the test thread may call in at any time.
class VirtualClock final : public scheduler::EngineClock {
public:
    // One record per wait that returned through the channel or its deadline; a wait ended by a
    // stop or by a test failure leaves none.
    struct Wait {
        TimePoint began;  // wall time
        // The deadline minus the monotonic time at entry: what was asked for, not what passed.
        steady_clock::duration length;
        bool slept;  // ended by the deadline, not by the channel
    };

    // The run may cover at most 72 hours of wall time past the start; a wait that would cross that
    // fails the test instead of running on.
    explicit VirtualClock(TimePoint start) : wall_(start), limit_(start + 72h) {}

    // Returns the reading first and charges its cost afterwards; with no cost set, reading never
    // moves time.
    TimePoint utc_now() override {
        std::lock_guard lock(mutex_);
        const TimePoint now = wall_;
        wall_ += reading_cost_;
        mono_ += reading_cost_;
        return now;
    }
    // Free of cost: only wall readings advance time under charge_readings.
    steady_clock::time_point mono_now() override {
        std::lock_guard lock(mutex_);
        return mono_;
    }

    // The channel is checked before each scripted action, so a signal an action sends comes back
    // on the next turn of the loop. An action is taken when its wall time falls at or before the
    // wall time of the deadline; both clocks jump to it, the action runs, and the loop starts
    // again.
    scheduler::WaitOutcome wait(scheduler::SignalReceiver& rx, steady_clock::time_point deadline,
                                std::stop_token stop) override {
        // Taken once at entry, so a wait that runs several actions is recorded with the time and
        // length it began with.
        const auto [began, length] = [&] {
            std::lock_guard lock(mutex_);
            return std::pair{wall_, deadline - mono_};
        }();
        for (;;) {
            // Checked on every turn, so a stop asked for by an action or by another thread ends
            // the wait at the next turn, without a record.
            if (stop.stop_requested()) return bc::Closed{};
            auto got = rx.try_recv();
            // Any result other than Empty ends the wait: a signal, a lag, or the closing of the
            // channel once its last sender goes.
            if (!std::holds_alternative<bc::Empty>(got)) {
                record({began, length, false});
                if (auto* signal = std::get_if<SchedulerSignal>(&got)) return *signal;
                if (auto* lagged = std::get_if<bc::Lagged>(&got)) return *lagged;
                return bc::Closed{};
            }
            std::function<void()> action;
            {
                std::lock_guard lock(mutex_);
                // Zero once the deadline has passed, for example after charged readings carried
                // mono_ beyond it.
                const auto left = std::max(deadline - mono_, steady_clock::duration::zero());
                // `<=` lets an action due exactly at the deadline run before the wait times out.
                if (!script_.empty() && script_.begin()->first <= wall_ + left) {
                    // An action keyed to a wall time already passed, as after set_wall_ahead, runs
                    // without moving either clock.
                    const auto step = std::max(script_.begin()->first - wall_, system_clock::duration::zero());
                    wall_ += step;
                    mono_ += step;
                    action = std::move(script_.begin()->second);
                    script_.erase(script_.begin());
                } else if (wall_ + left > limit_) {
                    ADD_FAILURE() << "the engine ran past the end of the script";
                    return bc::Closed{};
                } else if (left == steady_clock::duration::zero() && ++idle_spins_ > 1000) {
                    ADD_FAILURE() << "the engine keeps waiting for nothing at " << rfc3339(wall_);
                    return bc::Closed{};
                } else {
                    // Any wait with time left resets the run of empty waits.
                    if (left != steady_clock::duration::zero()) idle_spins_ = 0;
                    wall_ += left;
                    mono_ += left;
                    waits_.push_back({began, length, true});
                    return bc::Timeout{};
                }
            }
            // Run outside the lock, because actions call back into the clock (at, set_wall_ahead)
            // and a std::mutex cannot be locked twice by one thread.
            action();
        }
    }

    // Runs `action` once the wall clock reaches `when`.
    void at(TimePoint when, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        script_.emplace(when, std::move(action));
    }
    // The user sets the wall clock; the monotonic clock does not move.
    void set_wall_ahead(system_clock::duration d) {
        std::lock_guard lock(mutex_);
        wall_ += d;
    }
    // Work takes time: each reading of the wall clock moves both clocks on by `d` after it.
    void charge_readings(system_clock::duration d) {
        std::lock_guard lock(mutex_);
        reading_cost_ = d;
    }
    std::vector<Wait> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    void record(Wait w) {
        std::lock_guard lock(mutex_);
        waits_.push_back(w);
    }

    mutable std::mutex mutex_;
    TimePoint wall_;
    // Starts at a fixed point unrelated to wall_; only differences of it matter.
    steady_clock::time_point mono_{steady_clock::duration(1'000'000'000'000'000)};
    TimePoint limit_;
    std::multimap<TimePoint, std::function<void()>> script_;  // equal times keep their order
    std::vector<Wait> waits_;
    int idle_spins_ = 0;  // waits in a row that ran out at once
    // Zero by default: readings are free.
    system_clock::duration reading_cost_{};
};

// One row of firings; equality and printing let gtest compare the rows and show them on failure.
struct Firing {
    std::int64_t id;
    std::int64_t reminder_id;
    std::string fired_at;
    bool operator==(const Firing&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Firing& f) {
        return os << "{" << f.id << ", " << f.reminder_id << ", " << f.fired_at << "}";
    }
};

const shell::Monitor kScreen{"DP-1", 1920, 1080, 0, 0, shell::WorkArea{0, 0, 1920, 1080}, 1.0};

// Everything one engine run needs, fresh; the clock starts at 08:50 unless told otherwise.
struct Env {
    // The monitors are set before any run, since every glow the engine shows is built on a screen.
    explicit Env(TimePoint start = kDay + 8h + 50min) : clock(start) {
        app.primary_answer = std::optional<shell::Monitor>{kScreen};
        app.all = std::vector<shell::Monitor>{kScreen};
    }

    // `enabled` is 1 unless a test passes 0.
    std::int64_t add(const std::string& cron, int enabled = 1) { return testing::add_reminder(pool, cron, enabled); }
    // Also called from script actions on the engine's thread; a failure shows the statement and
    // its chained message.
    void sql(const std::string& text) {
        auto done = pool.execute(text);
        EXPECT_TRUE(done) << text << ": " << done.error().chain();
    }
    // The send happens on the engine's thread inside its wait, and the next turn of that wait
    // returns the signal.
    void send_at(TimePoint when, SchedulerSignal signal) {
        clock.at(when, [this, signal] { tx->send(signal); });
    }
    // The last sender goes: the channel closes.
    void close_at(TimePoint when) {
        // With no sender left the engine reads the channel as closed and exits with its closing
        // line.
        clock.at(when, [this] { tx.reset(); });
    }
    // Blocks until the engine returns; rx is moved in, so each Env runs once.
    void run(std::stop_token stop = {}) { scheduler::run_engine(rt, app, pool, std::move(rx), overlay, clock, stop); }

    // Any failure gives an empty list.
    std::vector<Firing> firings() const {
        auto conn = pool.acquire();
        if (!conn) return {};
        auto rows = (*conn)->fetch_all<Firing>(
            "SELECT id, reminder_id, fired_at FROM firings ORDER BY id", {}, [](const sql::Row& r) -> Result<Firing> {
                VX_TRY(auto id, r.get_i64("id"));
                VX_TRY(auto reminder, r.get_i64("reminder_id"));
                VX_TRY(auto at, r.get_text("fired_at"));
                return Firing{id, reminder, at};
            });
        return rows ? *rows : std::vector<Firing>{};
    }
    // Every emit is broadcast to all windows ("*"); only the fire events are kept.
    std::vector<std::string> fire_events() const {
        std::vector<std::string> out;
        for (const auto& [target, text] : app.emitted_now()) {
            EXPECT_EQ(target, "*");
            if (text.starts_with("reminder:fire ")) out.push_back(text);
        }
        return out;
    }
    // The exact text of the event the engine emits for one firing row.
    static std::string fire_event(const Firing& f) {
        return fmt::format(R"(reminder:fire {{"firing_id":{},"reminder_id":{},"fired_at":"{}"}})", f.id,
                           f.reminder_id, f.fired_at);
    }
    // nullopt when no pause is stored; the two bracketed failure texts differ from the stored JSON
    // values the tests expect.
    std::optional<std::string> stored_pause() const {
        auto conn = pool.acquire();
        if (!conn) return "(no connection)";
        auto row = (*conn)->fetch_optional<std::string>("SELECT value FROM settings WHERE key = 'pause_until'", {},
                                                        [](const sql::Row& r) { return r.get_text("value"); });
        return row ? *row : "(query failed)";
    }
    std::vector<std::string> lines() const { return log.messages(); }
    // The reminder ids and times of the firings, for tests that do not care about firing ids.
    std::vector<std::pair<std::int64_t, std::string>> fired() const {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& f : firings()) out.emplace_back(f.reminder_id, f.fired_at);
        return out;
    }

    // dir comes before the pool whose database it holds, and tx before rx, whose initializer fills
    // it.
    testing::TempDir dir;
    // Captures the scheduler's log at debug level; lines() returns it as one string per line,
    // level first.
    testing::LogCapture log{"vorlix_lib::scheduler=debug"};
    sql::Pool pool = open_db(dir.path());
    FakeShell app;
    std::shared_ptr<overlay::OverlayState> overlay = overlay::OverlayState::create();
    VirtualClock clock;
    std::optional<scheduler::SignalSender> tx;
    // Creates the channel, keeps the sender in tx for send_at and close_at, and hands the receiver
    // to run().
    scheduler::SignalReceiver rx = [this] {
        auto [s, r] = scheduler::signal_channel();
        tx.emplace(std::move(s));
        return std::move(r);
    }();
    runtime::Runtime rt{2};  // last: its timers end before the rest goes
};

// Env is a base, so each test starts with a fresh one.
class Engine : public ::testing::Test, protected Env {};

// The RFC 3339 text that firings store and events carry.
std::string at(TimePoint t) { return rfc3339(t); }

// From 08:50 a daily 09:00 reminder fires today and, queued again after firing, the next day; the
// channel closes a minute after that.
TEST_F(Engine, FiresOnTimeShowsTheGlowAndQueuesTheNextDay) {
    const auto r = add("0 9 * * *");
    close_at(kDay + 24h + 9h + 1min);
    run();

    const std::vector<Firing> expected = {{1, r, at(kDay + 9h)}, {2, r, at(kDay + 24h + 9h)}};
    EXPECT_EQ(firings(), expected);
    EXPECT_EQ(fire_events(), (std::vector<std::string>{fire_event(expected[0]), fire_event(expected[1])}));

    // The glow was shown with the engine's time in its labels and record.
    const auto shown_ms = duration_cast<milliseconds>((kDay + 9h).time_since_epoch()).count();
    // The window's name holds the milliseconds of the engine's virtual 09:00, not of the real
    // clock.
    EXPECT_THAT(app.requests_now(), Contains(fmt::format("show overlay-1-{}-m0", shown_ms)));
    EXPECT_EQ(overlay->active.lock()->at(1).fired_at, at(kDay + 9h));

    EXPECT_EQ(lines(), (std::vector<std::string>{fmt::format(" INFO scheduler: fire reminder {} (firing 1)", r),
                                                 fmt::format(" INFO scheduler: fire reminder {} (firing 2)", r),
                                                 " INFO scheduler: signal channel closed, exiting"}));
}

// From 08:50 to the 10:50 due time is 7200 s, 240 waits of 30 s; the wait the close ends adds one,
// 241 in all. The loop skips that last wait.
TEST_F(Engine, WakesAtLeastEveryThirtySecondsAndOnlyThen) {
    // Due in two hours.
    const auto start = kDay + 8h + 50min;
    const auto r = add("50 10 * * *");
    close_at(start + 2h + 10s);
    run();

    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 10h + 50min)}}));
    const auto waits = clock.waits();
    ASSERT_GE(waits.size(), 240u);
    // Waits are back to back: each next one begins where the previous one ran out.
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
        EXPECT_TRUE(waits[i].slept);
        EXPECT_LE(waits[i].length, 30s);
        EXPECT_EQ(waits[i].began + waits[i].length, waits[i + 1].began) << i;
    }
    // The wait runs out exactly at the due time, not a whole wait later.
    EXPECT_EQ(waits.size(), 2u * 60 * 2 + 1);
}

// The only reminder is disabled, so nothing is ever queued.
TEST_F(Engine, WithNothingQueuedEveryWaitIsThirtySeconds) {
    add("* * * * *", 0);
    send_at(kDay + 9h, scheduler::Pause{});  // and nothing queued while paused either
    close_at(kDay + 9h + 10min);
    run();
    const auto waits = clock.waits();
    ASSERT_FALSE(waits.empty());
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) EXPECT_EQ(waits[i].length, 30s) << i;
    EXPECT_TRUE(firings().empty());
}

// A pause at 08:59 stores "indefinite" and the resume at 09:05 clears it; the 09:00 firing missed
// in between is not made up afterwards.
TEST_F(Engine, PauseAndResumeSkipWhatFellDueMeanwhile) {
    const auto r = add("0 9 * * *");
    send_at(kDay + 8h + 59min, scheduler::Pause{});
    std::optional<std::string> while_paused;
    clock.at(kDay + 9h + 1min, [&] { while_paused = stored_pause(); });
    send_at(kDay + 9h + 5min, scheduler::Resume{});
    std::optional<std::string> after_resume = "not read";
    clock.at(kDay + 9h + 6min, [&] { after_resume = stored_pause(); });
    close_at(kDay + 24h + 9h + 1min);
    run();

    EXPECT_EQ(while_paused, R"("indefinite")");
    EXPECT_EQ(after_resume, std::nullopt);
    // Nothing at 09:00 nor late at 09:05: the next firing is the next day's.
    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 24h + 9h)}}));
    EXPECT_THAT(lines(), ElementsAre(" INFO scheduler: paused (indefinite)", " INFO scheduler: resumed",
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: signal channel closed, exiting"));
}

// From 08:50 an every-five-minutes reminder fires at 08:55 and 09:00; the snooze at 09:01 keeps
// its milliseconds in the stored text and in the log.
TEST_F(Engine, ASnoozeIsStoredThenExpiresByItself) {
    const auto r = add("*/5 * * * *");
    const auto end = kDay + 9h + 16min + 250ms;
    send_at(kDay + 9h + 1min, scheduler::Snooze{end});
    std::optional<std::string> while_snoozed;
    clock.at(kDay + 9h + 2min, [&] { while_snoozed = stored_pause(); });
    std::optional<std::string> after_expiry = "not read";
    clock.at(kDay + 9h + 17min, [&] { after_expiry = stored_pause(); });
    close_at(kDay + 9h + 21min);
    run();

    EXPECT_EQ(while_snoozed, R"("2030-01-02T09:16:00.250+00:00")");
    EXPECT_EQ(after_expiry, std::nullopt);
    // 09:05, 09:10 and 09:15 fall within the snooze; the rebuild at its end queues 09:20.
    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 8h + 55min)},
                                                                          {r, at(kDay + 9h)},
                                                                          {r, at(kDay + 9h + 20min)}}));
    EXPECT_THAT(lines(), ElementsAre(StartsWith(" INFO scheduler: fire reminder"),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: snoozed until 2030-01-02 09:16:00.250 UTC",
                                     " INFO scheduler: snooze expired, resuming",
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: signal channel closed, exiting"));
    // The snooze ended at its exact end time.
    const auto waits = clock.waits();
    // Some wait ran out at exactly 09:16:00.250, so the snooze's end is a deadline of its own, not
    // the next 30-second wake.
    EXPECT_TRUE(std::any_of(waits.begin(), waits.end(),
                            [&](const VirtualClock::Wait& w) { return w.began + w.length == end; }));
}

TEST(EngineSignals, TheLastPauseSignalWins) {
    struct Step {
        minutes at;  // after 09:00
        SchedulerSignal signal;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::optional<std::string> stored_at_end;
        std::vector<minutes> fired;  // after 09:00, for a reminder every five minutes
    };
    const auto until = [](minutes m) { return scheduler::Snooze{kDay + 9h + m}; };
    const std::vector<Case> cases = {
        {"a second snooze replaces the end",
         {{1min, until(11min)}, {2min, until(21min)}},
         std::nullopt,
         {0min, 25min}},
        {"a pause while snoozed is indefinite", {{1min, until(11min)}, {2min, scheduler::Pause{}}}, R"("indefinite")", {0min}},
        {"a snooze ends a pause", {{1min, scheduler::Pause{}}, {2min, until(21min)}}, std::nullopt, {0min, 25min}},
        {"a resume while running rebuilds", {{1min, scheduler::Resume{}}}, std::nullopt, {0min, 5min, 10min, 15min, 20min, 25min}},
    };
    for (const auto& c : cases) {
        // A fresh Env per case from 08:59:30, so 09:00 is each case's first firing. The setting is
        // read at 09:26, before the close at 09:27. In the first case the later end of 09:21 wins,
        // so the next firing is 09:25.
        Env env(kDay + 8h + 59min + 30s);
        const auto r = env.add("*/5 * * * *");
        for (const auto& step : c.steps) env.send_at(kDay + 9h + step.at, step.signal);
        std::optional<std::string> stored = "not read";
        env.clock.at(kDay + 9h + 26min, [&] { stored = env.stored_pause(); });
        env.close_at(kDay + 9h + 27min);
        env.run();

        std::vector<std::pair<std::int64_t, std::string>> expected;
        for (const auto m : c.fired) expected.emplace_back(r, at(kDay + 9h + m));
        EXPECT_EQ(env.fired(), expected) << c.what;
        EXPECT_EQ(stored, c.stored_at_end) << c.what;
    }
}

// 10:07 at +01:00 is 09:07 UTC. Starting paused at 08:50, the engine skips 08:55, 09:00 and 09:05,
// clears the setting at 09:07 and next fires at 09:10.
TEST_F(Engine, AStoredSnoozeStillAheadAtStartResumesByItself) {
    // The stored end comes with another offset; the engine reads it as UTC.
    sql(R"(INSERT INTO settings (key, value) VALUES ('pause_until', '"2030-01-02T10:07:00+01:00"'))");
    const auto r = add("*/5 * * * *");
    close_at(kDay + 9h + 11min);
    run();  // from 08:50

    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 9h + 10min)}}));
    EXPECT_EQ(stored_pause(), std::nullopt);
    EXPECT_THAT(lines(), ElementsAre(" INFO scheduler: starting paused (Until(2030-01-02T09:07:00Z))",
                                     " INFO scheduler: snooze expired, resuming",
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: signal channel closed, exiting"));
}

// Resumed at 09:02, so 09:05 is the only firing before the close at 09:06.
TEST_F(Engine, AStoredIndefinitePauseHoldsUntilResumed) {
    sql(R"(INSERT INTO settings (key, value) VALUES ('pause_until', '"indefinite"'))");
    const auto r = add("*/5 * * * *");
    send_at(kDay + 9h + 2min, scheduler::Resume{});
    close_at(kDay + 9h + 6min);
    run();
    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 9h + 5min)}}));
    EXPECT_THAT(lines(), ElementsAre(" INFO scheduler: starting paused (Indefinite)", " INFO scheduler: resumed",
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: signal channel closed, exiting"));
}

// The two enabled reminders due at 09:00 share one fired_at; the disabled third writes nothing.
// Their row order is not fixed, so the matchers are unordered.
TEST_F(Engine, RemindersDueTogetherFireInOneDrainWithOneTime) {
    const auto a = add("0 9 * * *");
    const auto b = add("0 9 * * *");
    add("0 9 * * *", 0);
    close_at(kDay + 9h + 1min);
    run();

    const auto rows = firings();
    EXPECT_THAT(fired(), UnorderedElementsAre(std::pair{a, at(kDay + 9h)}, std::pair{b, at(kDay + 9h)}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_THAT(fire_events(), UnorderedElementsAre(fire_event(rows[0]), fire_event(rows[1])));
    // Both glows are up, one after the other.
    EXPECT_EQ(overlay->active.lock()->size(), 2u);
}

// At 08:55 the schedule changes and a signal says so: the queued 09:00 is dropped and 09:30 fires
// instead.
TEST_F(Engine, AChangedScheduleReplacesTheQueuedTime) {
    const auto r = add("0 9 * * *");
    clock.at(kDay + 8h + 55min, [&] {
        sql(fmt::format("UPDATE reminders SET cron_expr = '30 9 * * *' WHERE id = {}", r));
        tx->send(scheduler::RemindersChanged{});
    });
    close_at(kDay + 9h + 31min);
    run();
    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 9h + 30min)}}));
    EXPECT_THAT(lines(), Contains("DEBUG scheduler: reminders changed, rebuilding"));
}

TEST_F(Engine, SignalsPilingUpDuringADrainGiveALagAndARebuild) {
    add("0 9 * * *");
    const auto bad = add("0 9 30 2 *");  // every rebuild warns about it: that shows each one
    // While the glow is being built, 17 pauses arrive: one more than the channel holds.
    std::atomic<bool> sent{false};
    // The fake shell calls fault with each request's kind; nullopt lets the request go ahead.
    // `sent` makes only the first build send the 17 pauses.
    app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
        if (kind == "build" && !sent.exchange(true))
            for (int i = 0; i < 17; ++i) tx->send(scheduler::Pause{});
        return std::nullopt;
    };
    close_at(kDay + 9h + 1min);
    run();

    // The skip warning marks each rebuild: one at the start and one for the lag. One of the 17
    // pauses is lost to the lag, and the 16 left are each logged.
    const std::string skip = fmt::format(" WARN skip reminder {}: ", bad);
    std::vector<::testing::Matcher<std::string>> expected = {StartsWith(skip),
                                                             StartsWith(" INFO scheduler: fire reminder"),
                                                             StartsWith(skip)};
    for (int i = 0; i < 16; ++i) expected.push_back(" INFO scheduler: paused (indefinite)");
    expected.push_back(" INFO scheduler: signal channel closed, exiting");
    EXPECT_THAT(lines(), ElementsAreArray(expected));
}

// While the 08:55 glow is built the reminder is changed; whether 09:00 fires too depends on its
// still being enabled. Deleting it takes its firings along, so none are left. No case logs a
// warning.
TEST(EngineRequeue, OnlyAReminderStillEnabledIsQueuedAgain) {
    struct Case {
        const char* what;
        std::function<std::string(std::int64_t)> change;  // SQL run while the glow is built
        std::size_t firings;
    };
    const std::vector<Case> cases = {
        {"unchanged", {}, 2},
        {"disabled", [](std::int64_t id) { return fmt::format("UPDATE reminders SET enabled = 0 WHERE id = {}", id); }, 1},
        {"deleted (with its firings)", [](std::int64_t id) { return fmt::format("DELETE FROM reminders WHERE id = {}", id); }, 0},
    };
    for (const auto& c : cases) {
        Env env;
        const auto r = env.add("*/5 * * * *");
        bool changed = false;
        // `changed` keeps the change to the first build.
        env.app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
            if (kind == "build" && c.change && !std::exchange(changed, true)) env.sql(c.change(r));
            return std::nullopt;
        };
        env.close_at(kDay + 9h + 1min);
        env.run();  // due at 08:55 and, when requeued, at 09:00

        EXPECT_EQ(env.firings().size(), c.firings) << c.what;
        EXPECT_THAT(env.lines(), Contains(" INFO scheduler: signal channel closed, exiting")) << c.what;
        EXPECT_THAT(env.lines(), ::testing::Not(Contains(HasSubstr("WARN")))) << c.what;
    }
}

// 08:55 was queued before the change and fires; the requeue after it finds the reminder disabled,
// so 09:00 and 09:05 do not fire.
TEST_F(Engine, AReminderDisabledWithoutASignalStillFiresOnce) {
    const auto r = add("*/5 * * * *");
    clock.at(kDay + 8h + 52min, [&] { sql("UPDATE reminders SET enabled = 0"); });
    close_at(kDay + 9h + 6min);
    run();
    EXPECT_EQ(fired(), (std::vector<std::pair<std::int64_t, std::string>>{{r, at(kDay + 8h + 55min)}}));
}

// Three reminders at 08:55 and 09:00 give six rows. The first build fails: its row stays but its
// glow is missing, leaving five glows up, and every reminder, the failing one included, fires
// again at 09:00.
TEST_F(Engine, AFailedGlowCostsOnlyItsOwnFiringAndEveryReminderIsQueuedAgain) {
    add("*/5 * * * *");
    add("*/5 * * * *");
    add("*/5 * * * *");
    bool failed = false;
    app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
        if (kind == "build" && !std::exchange(failed, true)) return "out of windows";
        return std::nullopt;
    };
    close_at(kDay + 9h + 1min);
    run();  // from 08:50

    const auto rows = firings();
    ASSERT_EQ(rows.size(), 6u);
    // The first three rows are at 08:55, the next three at 09:00 (8 h 60 min).
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].fired_at, at(kDay + 8h + (i < 3 ? 55min : 60min))) << i;
    // The two that did not fail are on screen; the failing one's row stays.
    EXPECT_EQ(overlay->active.lock()->size(), 5u);
    EXPECT_THAT(lines(), ElementsAre(fmt::format(" INFO scheduler: fire reminder {} (firing 1)", rows[0].reminder_id),
                                     AllOf(StartsWith(fmt::format("ERROR scheduler: firing reminder {} failed: "
                                                                  "building overlay window overlay-1-",
                                                                  rows[0].reminder_id)),
                                           HasSubstr(": out of windows")),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     StartsWith(" INFO scheduler: fire reminder"),
                                     " INFO scheduler: signal channel closed, exiting"));
}

// Rows another program or a damaged disk left behind: each costs its own reminder only, at
// every due time and after every restart.
TEST_F(Engine, DamagedRowsCostOnlyTheirOwnReminders) {
    // Four reminders on the same schedule: one left intact, three damaged below in different ways.
    const auto good = add("*/5 * * * *");
    const auto no_style = add("*/5 * * * *");
    const auto bad_name = add("*/5 * * * *");
    const auto bad_schedule = add("*/5 * * * *");
    {
        // Foreign keys are off only for this one statement, so the reminder can point at a style
        // that does not exist.
        auto conn = pool.acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute_script(fmt::format(
            "PRAGMA foreign_keys = OFF; UPDATE reminders SET glow_style_id = 9999 WHERE id = {};"
            "PRAGMA foreign_keys = ON",
            no_style)));
    }
    // A blob where the name's text belongs: the firing row is still written, but building its glow
    // fails.
    sql(fmt::format("UPDATE reminders SET name = X'00FF' WHERE id = {}", bad_name));
    // An unreadable schedule is skipped with one warning when the queue is built, and never fires.
    sql(fmt::format("UPDATE reminders SET cron_expr = X'00FF' WHERE id = {}", bad_schedule));
    close_at(kDay + 9h + 1min);
    run();

    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (const auto t : {kDay + 8h + 55min, kDay + 9h})
        for (const auto id : {good, no_style, bad_name}) expected.emplace_back(id, at(t));
    // good, no_style and bad_name each fire at 08:55 and at 09:00.
    EXPECT_THAT(fired(), UnorderedElementsAreArray(expected));
    const auto logged = lines();
    const auto errors = std::count_if(logged.begin(), logged.end(),
                                      [](const std::string& l) { return l.starts_with("ERROR scheduler: firing reminder"); });
    EXPECT_EQ(errors, 4);  // the missing style and the unreadable name, at each of the two times
    EXPECT_THAT(lines(), Contains(StartsWith(fmt::format(" WARN skip reminder {}: ", bad_schedule))).Times(1));
}

// The queued 08:55 insert fails on the foreign key, and a deleted reminder is not queued again, so
// that one error is all the log shows before the close.
TEST_F(Engine, AReminderDeletedBeforeItsDrainFailsTheInsertAndIsGone) {
    add("*/5 * * * *");
    clock.at(kDay + 8h + 52min, [&] { sql("DELETE FROM reminders"); });
    close_at(kDay + 9h + 1min);
    run();
    EXPECT_TRUE(firings().empty());
    EXPECT_THAT(lines(), ElementsAre(StartsWith("ERROR scheduler: firing reminder 1 failed: insert firing: FOREIGN KEY"),
                                     " INFO scheduler: signal channel closed, exiting"));
}

// A write that fails (a full disk, a lock held elsewhere): that firing is lost, the
// reminder's next one comes on time.
TEST_F(Engine, AFailedInsertSkipsOneFiringNotTheReminder) {
    const auto r = add("*/5 * * * *");
    // Every insert into firings fails until 08:57, so 08:55 is lost and 09:00 fires.
    sql("CREATE TRIGGER full BEFORE INSERT ON firings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    clock.at(kDay + 8h + 57min, [&] { sql("DROP TRIGGER full"); });
    close_at(kDay + 9h + 1min);
    run();
    EXPECT_THAT(fired(), ElementsAre(std::pair{r, at(kDay + 9h)}));
    EXPECT_THAT(lines(), Contains(StartsWith(fmt::format("ERROR scheduler: firing reminder {} failed: insert firing: "
                                                         "database or disk is full",
                                                         r))));
}

// Quitting while many reminders fall due together: the drain stops after the glow being
// built, and writes nothing for the others.
TEST_F(Engine, AStopEndsADrainBetweenTwoFirings) {
    // Thirty reminders all due at 08:55. The first build asks for a stop: the drain ends after
    // that firing, and the wait then returns as closed, giving the usual closing line.
    for (int i = 0; i < 30; ++i) add("*/5 * * * *");
    std::stop_source quit;
    app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
        if (kind == "build") quit.request_stop();
        return std::nullopt;
    };
    run(quit.get_token());  // ends by itself: no signal closes the channel
    EXPECT_EQ(firings().size(), 1u);
    EXPECT_EQ(lines().back(), " INFO scheduler: signal channel closed, exiting");
}

TEST_F(Engine, AWallClockSetAheadFiresEachOverdueReminderOnce) {
    const auto every5 = add("*/5 * * * *");
    const auto half = add("30 9 * * *");
    // 08:50:45 becomes 09:50:45 while the engine waits for 08:51:00 on the monotonic clock.
    clock.at(kDay + 8h + 50min + 45s, [&] { clock.set_wall_ahead(1h); });
    // Closed after the 09:55 firing of the every-five reminder.
    close_at(kDay + 9h + 56min);
    run();

    // Fired once each at the end of that very wait, 15 s later, then on schedule again.
    const auto woke = at(kDay + 9h + 51min);
    // every5 missed 08:55 through 09:50 and half missed 09:30, yet each fires only once for them.
    EXPECT_THAT(fired(), UnorderedElementsAre(std::pair{every5, woke}, std::pair{half, woke},
                                              std::pair{every5, at(kDay + 9h + 55min)}));
}

// The wall clock steps at 09:00:10, while the engine waits for the 09:01 of an every-minute
// reminder; that wait began at 09:00 and runs out 30 s later on the monotonic clock.
TEST(EngineClockStep, AStepEitherWayIsLoggedAndTheQueueFollowsTheNewTime) {
    struct Case {
        seconds step;
        std::optional<std::string> logged;
        std::vector<TimePoint> fired_after;  // the firings that follow the one of 09:00
    };
    // The every-minute reminder fires from 08:51 to 09:00, ten firings; the tenth is checked and
    // all ten are dropped before comparing.
    const TimePoint stepped_at = kDay + 9h + 10s;
    const auto back = [](const char* size) {
        return fmt::format(" INFO scheduler: wall clock stepped back by {} s, rebuilding", size);
    };
    // A step back of 3 s is logged and rebuilt, one of 2 s either way is not. Back by 5 min the
    // clock reads 08:55:10, so the next firings are 08:56 and 08:57. Forward by 1 h, 20 s of the
    // 30-second wait remain, so the overdue firing comes at 10:00:30.
    const std::vector<Case> cases = {
        {-5min, back("300.000"), {kDay + 8h + 56min, kDay + 8h + 57min}},
        {-1h, back("3600.000"), {kDay + 8h + 1min, kDay + 8h + 2min}},
        {-3s, back("3.000"), {kDay + 9h + 1min, kDay + 9h + 2min}},
        {-2s, std::nullopt, {kDay + 9h + 1min, kDay + 9h + 2min}},
        {2s, std::nullopt, {kDay + 9h + 1min, kDay + 9h + 2min}},
        // Overdue: once, at the end of that wait, then on the new time.
        {1h,
         " INFO scheduler: wall clock stepped forward by 3600.000 s, rebuilding",
         {kDay + 10h + 30s, kDay + 10h + 1min, kDay + 10h + 2min}},
    };
    for (const auto& c : cases) {
        const auto what = fmt::format("a step of {} s", c.step.count());
        Env env;  // from 08:50
        const auto r = env.add("* * * * *");
        // The close is scheduled from inside the step, so its time counts from the stepped wall
        // clock.
        env.clock.at(stepped_at, [&] {
            env.clock.set_wall_ahead(c.step);
            env.close_at(stepped_at + c.step + 2min);
        });
        env.run();

        auto fired = env.fired();
        // An ASSERT here ends the whole test, not only this case.
        ASSERT_GE(fired.size(), 10u) << what;
        EXPECT_EQ(fired[9], std::pair(r, at(kDay + 9h))) << what;
        fired.erase(fired.begin(), fired.begin() + 10);
        std::vector<std::pair<std::int64_t, std::string>> expected;
        for (const auto t : c.fired_after) expected.emplace_back(r, at(t));
        EXPECT_EQ(fired, expected) << what;
        if (c.logged) EXPECT_THAT(env.lines(), Contains(*c.logged).Times(1)) << what;
        else EXPECT_THAT(env.lines(), ::testing::Not(Contains(HasSubstr("wall clock")))) << what;
    }
}

// "Snooze 15 minutes" at 09:00:30, then the wall clock steps at 09:05:10: the snooze still
// lasts fifteen minutes of elapsed time, its stored end moves with the step, and the next
// firing of an every-minute reminder is the first minute after those fifteen.
TEST(EngineClockStep, ASnoozeLastsTheTimeChosenWhateverTheWallClockDoes) {
    for (const seconds step : {-1h, 8h}) {
        const auto what = fmt::format("a step of {} s", step.count());
        // Starts at 08:59:45, so 09:00 is the first firing.
        Env env(kDay + 8h + 59min + 45s);
        const auto r = env.add("* * * * *");
        const TimePoint clicked = kDay + 9h + 30s;
        env.send_at(clicked, scheduler::Snooze{clicked + 15min});
        const TimePoint stepped_at = kDay + 9h + 5min + 10s;
        std::optional<std::string> stored;
        env.clock.at(stepped_at, [&] {
            env.clock.set_wall_ahead(step);
            // Scheduled after the step: with -1 h the read lands at 08:06:10 and the close at
            // 08:17:10 wall time.
            env.clock.at(stepped_at + step + 1min, [&] { stored = env.stored_pause(); });
            env.close_at(stepped_at + step + 12min);
        });
        env.run();

        // The end moves with the step: 09:15:30 with -1 h stored as 08:15:30.
        EXPECT_EQ(stored, fmt::format(R"("{}")", at(clicked + 15min + step))) << what;
        std::vector<std::pair<std::int64_t, std::string>> expected = {{r, at(kDay + 9h)}};
        // With -1 h the next firings are 08:16 and 08:17, the first minutes after fifteen minutes
        // of elapsed time.
        for (const auto m : {16min, 17min}) expected.emplace_back(r, at(kDay + 9h + m + step));
        EXPECT_EQ(env.fired(), expected) << what;
        EXPECT_THAT(env.lines(), Contains(fmt::format(" INFO scheduler: snooze now ends at {}",
                                                      scheduler::utc_log_text(clicked + 15min + step))))
            << what;
    }
}

// The settings page saves reminders back to back across 09:00, when twenty are due: each
// save's rebuild fires first what has fallen due, unless the reminders are paused.
TEST(EngineSaves, ARebuildForASaveDropsNothingThatHasFallenDue) {
    struct Case {
        std::string what;
        std::vector<TimePoint> saves;
        system_clock::duration reading_cost;  // from 08:59:59
        bool paused;                          // from 08:59:50 to 09:00:10
        std::size_t fired_at_nine;
    };
    const TimePoint nine = kDay + 9h;
    std::vector<TimePoint> every_quarter;  // 08:59:55 to 09:00:05, 09:00:00 among them
    // i runs from 0 to 40, 41 saves 250 ms apart; i = 20 falls on 09:00:00.
    for (int i = 0; i <= 40; ++i) every_quarter.push_back(nine - 5s + i * 250ms);
    std::vector<Case> cases = {
        {"saves every 250 ms", every_quarter, {}, false, 20},
        {"saves every 250 ms while paused", every_quarter, {}, true, 0},
    };
    // A save a few milliseconds before the due second, while every reading of the clock
    // costs one: the rebuild is still busy when the reminders fall due.
    for (int ms = 1; ms <= 6; ++ms)
        cases.push_back(
            {fmt::format("a save {} ms before, the rebuild still busy", ms), {nine - milliseconds(ms)}, 1ms, false,
             20});

    for (const auto& c : cases) {
        Env env(nine - 30s);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 20; ++i) ids.push_back(env.add("* * * * *"));
        for (std::size_t i = 0; i < c.saves.size(); ++i)
            env.clock.at(c.saves[i], [&env, id = ids[i % ids.size()], i] {
                env.sql(fmt::format("UPDATE reminders SET name = 'saved {}' WHERE id = {}", i, id));
                env.tx->send(scheduler::RemindersChanged{});
            });
        // Readings stay free until 08:59:59, so the setup before then moves no time.
        if (c.reading_cost != system_clock::duration::zero())
            env.clock.at(nine - 1s, [&env, cost = c.reading_cost] { env.clock.charge_readings(cost); });
        if (c.paused) {
            env.send_at(nine - 10s, scheduler::Pause{});
            env.send_at(nine + 10s, scheduler::Resume{});
        }
        env.close_at(nine + 30s);
        env.run();

        std::set<std::int64_t> at_nine;
        std::size_t rows = 0;
        for (const auto& [id, fired_at] : env.fired()) {
            const auto t = parse_rfc3339(fired_at);
            ASSERT_TRUE(t) << fired_at;
            ++rows;
            // A firing counts for 09:00 if its whole second lies in [09:00, 09:01); rows must
            // equal that count, so any other firing fails the test.
            if (t->seconds >= floor<seconds>(nine) && t->seconds < floor<seconds>(nine + 1min)) at_nine.insert(id);
        }
        EXPECT_EQ(at_nine.size(), c.fired_at_nine) << c.what;
        EXPECT_EQ(rows, c.fired_at_nine) << c.what << ": each once, and nothing outside that minute";
    }
}

// With both tables renamed, every load and save fails and is logged as a warning, yet the engine
// still pauses, snoozes, expires and resumes as scripted. The 17 signals at 09:06 bring a lag: one
// rebuild for it, then the 16 changes handled one by one.
TEST_F(Engine, FailuresAreLoggedAndTheLoopGoesOn) {
    sql("ALTER TABLE reminders RENAME TO reminders_gone");
    sql("ALTER TABLE settings RENAME TO settings_gone");
    send_at(kDay + 9h, scheduler::Pause{});
    send_at(kDay + 9h + 1min, scheduler::Snooze{kDay + 9h + 3min});
    send_at(kDay + 9h + 4min, scheduler::RemindersChanged{});
    send_at(kDay + 9h + 5min, scheduler::Resume{});
    clock.at(kDay + 9h + 6min, [&] {
        for (int i = 0; i < 17; ++i) tx->send(scheduler::RemindersChanged{});
    });
    close_at(kDay + 9h + 7min);
    run();

    const auto rebuild = [](const std::string& prefix) {
        return StartsWith(" WARN scheduler: " + prefix + ": loading enabled reminders: no such table: reminders");
    };
    const auto settings = [](const std::string& prefix) {
        return StartsWith(" WARN scheduler: " + prefix + ": no such table: settings");
    };
    std::vector<::testing::Matcher<std::string>> expected = {
        settings("load pause state failed: load pause setting"),
        rebuild("initial heap build failed"),
        " INFO scheduler: paused (indefinite)",
        settings("persist pause failed: save pause setting"),
        " INFO scheduler: snoozed until 2030-01-02 09:03:00 UTC",
        settings("persist snooze failed: save pause setting"),
        " INFO scheduler: snooze expired, resuming",
        settings("clear pause setting failed: clear pause setting"),
        rebuild("rebuild on auto-resume failed"),
        "DEBUG scheduler: reminders changed, rebuilding",
        rebuild("rebuild failed"),
        " INFO scheduler: resumed",
        settings("clear pause setting failed: clear pause setting"),
        rebuild("rebuild on resume failed"),
        rebuild("rebuild after lag failed"),
    };
    for (int i = 0; i < 16; ++i) {
        expected.push_back("DEBUG scheduler: reminders changed, rebuilding");
        expected.push_back(rebuild("rebuild failed"));
    }
    expected.push_back(" INFO scheduler: signal channel closed, exiting");
    EXPECT_THAT(lines(), ElementsAreArray(expected));
}

TEST(EngineStop, AStopRequestEndsTheEnginePromptly) {
    testing::TempDir dir;
    testing::LogCapture log{"vorlix_lib::scheduler=debug"};
    sql::Pool pool = open_db(dir.path());
    FakeShell app;
    auto [tx, rx] = scheduler::signal_channel();
    runtime::Runtime rt{2};
    std::stop_source stop;
    std::atomic<bool> done{false};
    // The engine runs on its own thread with the real clock; `done` tells the test thread whether
    // it has returned.
    std::jthread engine([&, rx = std::move(rx)]() mutable {
        scheduler::run_engine(rt, app, pool, std::move(rx), overlay::OverlayState::create(),
                              scheduler::real_engine_clock(), stop.get_token());
        done = true;
    });
    // Let it settle into its 30-second wait with the channel still open.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    const auto asked = steady_clock::now();
    stop.request_stop();
    engine.join();
    // Far sooner than the wait would have run out by itself.
    EXPECT_LT(steady_clock::now() - asked, 5s);
    EXPECT_EQ(tx.send(scheduler::Resume{}), 0u);  // its receiver is gone
    // With no reminders and intact tables, the closing line is all the engine logs.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" INFO scheduler: signal channel closed, exiting"}));
}

}  // namespace
}  // namespace vorlix
