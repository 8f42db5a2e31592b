// The glow flows end to end: showing a firing and a preview, the auto-dismiss timeout,
// dismissal with its transaction and events, the delayed close and the undo. Real SQLite
// in a temp dir, a real runtime for the timers, a recording shell for the windows, and a
// wall clock the test moves by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db.hpp"
#include "fake_shell.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "time_util.hpp"

namespace vorlix {
namespace {

using testing::open_db;
using testing::eventually;

using namespace std::chrono_literals;
using overlay::ActiveOverlay;
using overlay::DismissedFiring;
using overlay::PreviewOverlay;
using testing::FakeShell;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using TimePoint = std::chrono::system_clock::time_point;

// The flows' own lines and the window warnings; the monitor queries stay quiet.
constexpr std::string_view kOverlayLines =
    "vorlix_lib::overlay=info,vorlix_lib::overlay::monitors=off,vorlix_lib::overlay::window=warn";

// Builds a monitor whose work area is its whole rectangle, so every window planned on it is
// expected at the monitor's own origin and size, as the position and size requests in the first
// test show.
shell::Monitor monitor(std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
    return shell::Monitor{std::move(name), w, h, x, y, shell::WorkArea{x, y, w, h}, 1.0};
}
// Laid out left to right with no gaps: HDMI-1 spans x from -1920 to 0, DP-1 from 0 to 2560 and
// eDP-1 from 2560 to 3840, and duplicate mode is expected to number them m0, m1 and m2 in this
// order.
const shell::Monitor kLeft = monitor("HDMI-1", 1920, 1080, -1920, 0);
const shell::Monitor kMain = monitor("DP-1", 2560, 1440, 0, 0);
const shell::Monitor kRight = monitor("eDP-1", 1280, 800, 2560, 0);

// Midnight UTC of the day plus the time of day, because sys_days counts in system_clock's UTC
// days; at(kJan2, 9h) is 2030-01-02T09:00:00 UTC.
TimePoint at(std::chrono::year_month_day day, std::chrono::milliseconds time_of_day) {
    return std::chrono::sys_days(day) + time_of_day;
}
constexpr std::chrono::year_month_day kJan2{std::chrono::year(2030), std::chrono::January, std::chrono::day(2)};
constexpr std::chrono::year_month_day kJan3{std::chrono::year(2030), std::chrono::January, std::chrono::day(3)};

// A wall clock and a monotonic clock that stand still until the test moves them: time
// passing moves both, a step of the wall clock only the wall clock.
class ManualClock {
public:
    // The monotonic side starts at the steady clock's epoch, and both times live behind one shared
    // mutex so the closures handed out by wall() and mono() see every later move.
    explicit ManualClock(TimePoint t) : now_(std::make_shared<runtime::Mutex<Times>>(Times{t, {}})) {}
    // Time passes until the wall clock shows `t` (later than now).
    void set(TimePoint t) {
        // The monotonic clock moves by exactly the wall difference; from 23:59:59.900 on Jan 2 to
        // 00:00:00.300 on Jan 3 it gains 400 ms, which is the time to dismiss the midnight test
        // counts.
        auto times = now_->lock();
        times->mono += t - times->wall;
        times->wall = t;
    }
    // Time passing: both clocks move by d, so the time on screen grows by d and the wall-clock
    // stamps move with it.
    void advance(std::chrono::milliseconds d) {
        auto times = now_->lock();
        times->wall += d;
        times->mono += d;
    }
    // A wall-clock adjustment with no time passing; the time-to-dismiss test steps by +8 h and -90
    // s and still expects only the 40 s added by advance().
    void step(std::chrono::milliseconds d) { now_->lock()->wall += d; }
    TimePoint now() const { return now_->lock()->wall; }
    std::chrono::steady_clock::time_point mono_now() const { return now_->lock()->mono; }
    // Wall time in whole milliseconds since the epoch; it is the middle part of every window
    // label, so two spawns at the same wall time get the same labels.
    std::int64_t ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    }
    // The closure holds its own copy of the shared pointer, so it stays valid however long the
    // Context keeps it and reads the current time under the lock on each call.
    overlay::WallClock wall() const {
        return [now = now_] { return now->lock()->wall; };
    }
    overlay::MonotonicClock mono() const {
        return [now = now_] { return now->lock()->mono; };
    }

private:
    // Both times are kept together so set() and advance() change them under one lock.
    struct Times {
        TimePoint wall;
        std::chrono::steady_clock::time_point mono;
    };
    std::shared_ptr<runtime::Mutex<Times>> now_;
};

// The defaults give one top edge, no completion effect, no fade-out and no name, which makes a
// glow close at once on dismissal; tests override single fields with designated initializers.
struct StyleRow {
    std::string edges = R"(["top"])";
    std::string effect = "none";
    std::int64_t fade_out_ms = 0;
    std::string name_position = "off";
};

using FiringRow = testing::DismissalRow;

// ASSERT_TRUE inside a void helper returns only from this helper, so the failure is recorded but
// the calling test carries on.
void check(Result<void> r) { ASSERT_TRUE(r) << r.error().chain(); }

// What a dismissal ended; a failure is reported and counts as nothing.
std::optional<DismissedFiring> ended(Result<std::optional<DismissedFiring>> r) {
    // A failed dismissal is recorded as a test failure and then compared as nullopt, so a test
    // that expects nothing ended would still see the recorded failure.
    if (!r) {
        ADD_FAILURE() << r.error().chain();
        return std::nullopt;
    }
    return *r;
}

// Everything one flow needs, fresh: a database, a shell with three monitors (single mode
// shows on DP-1), the overlay state, a clock at 2030-01-02 09:00 and a runtime.
class Env {
public:
    // Single mode shows on the primary answer, DP-1; duplicate and extend modes use the full list
    // of three monitors.
    Env() {
        app.primary_answer = std::optional<shell::Monitor>{kMain};
        app.all = std::vector<shell::Monitor>{kLeft, kMain, kRight};
    }

    // Only the four StyleRow columns vary; size, color, opacity, pulse and fade-in are fixed for
    // every test. Returns the new row id, or 0 after recording the failure.
    std::int64_t add_style(const StyleRow& s) {
        auto done = pool.execute(
            "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, pulse_period_ms, completion_effect, "
            "fade_in_ms, fade_out_ms, name_position, name_color) VALUES (?1, 90, '#FF8800', 0.5, 1, 2000, ?2, 100, "
            "?3, ?4, '#FFFFFF')",
            {sql::bind(s.edges), sql::bind(s.effect), sql::bind(s.fade_out_ms), sql::bind(s.name_position)});
        EXPECT_TRUE(done) << done.error().chain();
        return done ? done->last_insert_rowid : 0;
    }
    // A nullopt timeout binds SQL NULL; the tests that pass 0 or 1 rely on that value being read
    // as seconds before the glow is ended by timeout.
    std::int64_t add_reminder(const std::string& name, std::int64_t style_id,
                              std::optional<std::int64_t> timeout = std::nullopt) {
        auto done = pool.execute(
            "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, enabled, created_at, updated_at) "
            "VALUES (?1, '*/5 * * * *', ?2, ?3, 1, '2030-01-01T00:00:00+00:00', '2030-01-01T00:00:00+00:00')",
            {sql::bind(name), sql::bind(timeout), sql::bind(style_id)});
        EXPECT_TRUE(done) << done.error().chain();
        return done ? done->last_insert_rowid : 0;
    }
    // fired_at is the wall clock's current time in RFC 3339, so firings added after clock.set
    // carry the new time.
    void add_firing(std::int64_t id, std::int64_t reminder_id) {
        check(sql_void(pool.execute("INSERT INTO firings (id, reminder_id, fired_at) VALUES (?1, ?2, ?3)",
                                    {sql::bind(id), sql::bind(reminder_id), sql::bind(rfc3339(clock.now()))})));
    }
    // A reminder with its own style and one firing of it; returns the reminder id.
    std::int64_t add_glow(std::int64_t firing_id, const StyleRow& style = {},
                          std::optional<std::int64_t> timeout = std::nullopt, const std::string& name = "Stand up") {
        // Each glow gets its own style row, so changing one test's style never touches another
        // reminder.
        const std::int64_t reminder = add_reminder(name, add_style(style), timeout);
        add_firing(firing_id, reminder);
        return reminder;
    }
    // The value is JSON text, so callers pass a quoted string such as "duplicate"; INSERT OR
    // REPLACE lets a later call overwrite the mode mid-test.
    void set_mode(std::string_view json_text) {
        check(sql_void(pool.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('monitor_mode', ?1)",
                                    {sql::bind(json_text)})));
    }
    void run(std::string_view sql) { check(sql_void(pool.execute(sql))); }

    // A fresh Context on each call, built from the same runtime, shell, state and pool, so every
    // flow of one Env shares the active and preview records.
    overlay::Context flows() { return overlay::Context{rt, app, state, pool, clock.wall(), clock.mono()}; }
    Result<void> show(std::int64_t firing_id, std::int64_t reminder_id) {
        return overlay::spawn_for_firing(flows(), firing_id, reminder_id);
    }
    Result<void> preview(GlowStyle style, std::string_view name, std::string_view id) {
        return overlay::spawn_preview(flows(), std::move(style), name, id);
    }
    Result<std::optional<DismissedFiring>> dismiss(std::optional<std::int64_t> firing_id, std::string_view method) {
        return overlay::dismiss(flows(), firing_id, method);
    }
    Result<void> undo(std::int64_t firing_id) { return overlay::undo_dismiss(flows(), firing_id); }

    // Mirrors the window label format using the wall clock's current milliseconds, so it must be
    // called before the clock moves after the spawn; an undo after clock.advance gets a new label
    // for the same firing and plan.
    std::string label(std::int64_t firing_id, std::string_view plan) const {
        return fmt::format("overlay-{}-{}-{}", firing_id, clock.ms(), plan);
    }
    std::optional<FiringRow> firing(std::int64_t id) const { return testing::dismissal_row(pool, id); }
    // Reads every daily row in date order; a failed connection or query reads as no rows, so a
    // test expecting rows then fails on the comparison.
    std::vector<DailyStat> stats() const {
        auto conn = pool.acquire();
        if (!conn) return {};
        auto rows = (*conn)->fetch_all<DailyStat>("SELECT * FROM stats_daily ORDER BY date", {}, read_daily_stat_row);
        return rows ? *rows : std::vector<DailyStat>{};
    }
    // Sorted so tests can compare against a fixed list; the map is read under its lock.
    std::vector<std::int64_t> active_ids() const {
        std::vector<std::int64_t> ids;
        for (const auto& [id, record] : *state->active.lock()) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The captured lines without the planner's.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& line : log.messages())
            if (line.find("overlay: plan_windows ") == std::string::npos) out.push_back(std::move(line));
        return out;
    }
    // Keeps only the broadcast dismissals, dropping the dismiss-begin events sent to single
    // windows.
    std::vector<std::pair<std::string, std::string>> dismissed_events() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& e : app.emitted_now())
            if (e.second.starts_with("overlay:dismissed ")) out.push_back(std::move(e));
        return out;
    }

    // Drops the execution outcome and keeps the error, so sql calls can go through check().
    static Result<void> sql_void(Result<sql::ExecOutcome> r) {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }

    // Members are built in declaration order: the temp dir exists before open_db creates the
    // database in it, and log capture starts before anything can log.
    testing::TempDir dir;
    testing::LogCapture log{kOverlayLines};
    sql::Pool pool = open_db(dir.path());
    FakeShell app;
    std::shared_ptr<overlay::OverlayState> state = overlay::OverlayState::create();
    ManualClock clock{at(kJan2, 9h)};
    runtime::Runtime rt{2};  // last: its tasks and timers end before the rest goes
};

// Each TEST_F gets a fresh Env, so the database, shell, state and clock never carry over between
// tests.
class OverlayFlow : public ::testing::Test, protected Env {};

// Doubled braces are literal braces in fmt; begin_event(5) gives overlay:dismiss-begin
// {"firing_id":5}, and a preview's begin uses firing id 0.
std::string begin_event(std::int64_t firing_id) {
    return fmt::format(R"(overlay:dismiss-begin {{"firing_id":{}}})", firing_id);
}
std::string dismissed_event(std::int64_t firing_id, std::string_view method) {
    return fmt::format(R"(overlay:dismissed {{"firing_id":{},"method":"{}"}})", firing_id, method);
}

// Duplicate mode with three monitors plans one window per monitor; every window is built, placed,
// sized and docked before any is shown, and show and click-through then follow per window.
TEST_F(OverlayFlow, FiringBuildsEveryPlannedWindowBeforeShowingThemAndRecordsTheGlow) {
    set_mode(R"("duplicate")");
    const std::int64_t reminder = add_glow(5, {.effect = "ripple", .fade_out_ms = 300, .name_position = "ribbon"});
    check(show(5, reminder));

    // Computed while the clock still shows the spawn time, since no step of this test moves it.
    const std::vector<std::string> labels = {label(5, "m0"), label(5, "m1"), label(5, "m2")};
    std::vector<std::string> expected;
    const std::vector<shell::Monitor> monitors = {kLeft, kMain, kRight};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& m = monitors[i];
        expected.push_back("build " + labels[i]);
        expected.push_back(fmt::format("position {},{} {}", m.x, m.y, labels[i]));
        expected.push_back(fmt::format("size {}x{} {}", m.width, m.height, labels[i]));
        expected.push_back("dock " + labels[i]);
    }
    for (const auto& l : labels) {
        expected.push_back("show " + l);
        expected.push_back("click-through " + l);
    }
    EXPECT_EQ(app.requests_now(), expected);

    const auto loaded = overlay::load_reminder_with_style(pool, reminder);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->reminder.name, "Stand up");
    EXPECT_EQ(loaded->glow_style.completion_effect, "ripple");
    for (const auto& spec : app.built_now()) EXPECT_EQ(spec.url, overlay::overlay_url(loaded->glow_style, "Stand up"));

    // The record holds the labels, the shown time as RFC 3339, the effect, the reminder, the 300
    // ms fade-out and the monotonic shown time, which later measures the time to dismiss.
    EXPECT_EQ(state->active.lock()->at(5),
              (ActiveOverlay{labels, rfc3339(clock.now()), "ripple", reminder, 300, clock.mono_now()}));
    // Spawning emits nothing; events start only with a dismissal.
    EXPECT_TRUE(app.emitted_now().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{fmt::format(" INFO overlay: spawned [{}, {}, {}] for reminder {}",
                                                             labels[0], labels[1], labels[2], reminder)}));
}

// Single mode by default, so one window m0; a refused show still records it, and the refused
// click-through only adds the warning line, written before the spawn line.
TEST_F(OverlayFlow, ShowFailuresAreIgnoredAndClickThroughFailuresOnlyLogged) {
    const std::int64_t reminder = add_glow(5);
    app.fault = [](std::string_view kind, std::string_view) -> std::optional<std::string> {
        if (kind == "show") return "cannot show";
        if (kind == "click-through") return "not realised";
        return std::nullopt;
    };
    app.fault_kind = ErrorKind::WindowNotRealised;
    check(show(5, reminder));
    EXPECT_EQ(state->active.lock()->at(5).labels, (std::vector<std::string>{label(5, "m0")}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           " WARN overlay click-through: gdk::Window not realised post-show",
                           fmt::format(" INFO overlay: spawned [{}] for reminder {}", label(5, "m0"), reminder)}));
}

// Each case runs in a fresh Env; only the leading error frames are compared, so deeper frames
// added below them do not matter.
TEST(OverlayFlowFailures, AFiringThatCannotBeShownLeavesNothingRecorded) {
    struct Case {
        std::string what;
        // Prepares the environment; returns the reminder to show for firing 5.
        std::function<std::int64_t(Env&)> setup;
        std::function<std::vector<std::string>(const Env&)> frames;  // leading frames of the error
        std::function<std::vector<std::string>(const Env&)> requests;
    };
    // Cases that fail before any build expect no shell requests at all.
    const auto none = [](const Env&) { return std::vector<std::string>{}; };
    const std::vector<Case> cases = {
        {"the reminder is gone", [](Env&) -> std::int64_t { return 999; },
         [](const Env&) { return std::vector<std::string>{"loading reminder 999"}; }, none},
        {"its style is gone",
         [](Env& env) -> std::int64_t {
             // Foreign keys are switched off only for this insert, so the reminder can point at
             // style 999, which has no row, and switched back on before the show.
             auto conn = env.pool.acquire();
             EXPECT_TRUE(conn);
             EXPECT_TRUE((*conn)->execute_script("PRAGMA foreign_keys = OFF"));
             auto done = (*conn)->execute(
                 "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                 "VALUES ('Orphan', '* * * * *', 999, 'x', 'x')");
             EXPECT_TRUE((*conn)->execute_script("PRAGMA foreign_keys = ON"));
             return done ? done->last_insert_rowid : 0;
         },
         [](const Env&) { return std::vector<std::string>{"loading glow style"}; }, none},
        {"no monitor is there",
         [](Env& env) {
             // Neither a primary monitor nor any monitor at all, so no mode has anywhere to show.
             env.app.primary_answer = std::optional<shell::Monitor>{};
             env.app.all = std::vector<shell::Monitor>{};
             return env.add_glow(5);
         },
         [](const Env&) { return std::vector<std::string>{"no monitors available"}; }, none},
        {"nothing is planned",
         [](Env& env) {
             // Extend mode with no edges plans zero windows, which is an error in its own right.
             env.set_mode(R"("extend")");
             return env.add_glow(5, {.edges = "[]"});
         },
         [](const Env&) { return std::vector<std::string>{"no overlay windows planned for firing 5"}; }, none},
        {"the second window cannot be built",
         [](Env& env) {
             env.set_mode(R"("duplicate")");
             // Only the build of the second window fails; the first window has already been built,
             // placed, sized and docked by then, and nothing is shown.
             env.app.fault = [](std::string_view kind, std::string_view label) -> std::optional<std::string> {
                 if (kind == "build" && label.ends_with("-m1")) return "out of windows";
                 return std::nullopt;
             };
             return env.add_glow(5);
         },
         [](const Env& env) {
             return std::vector<std::string>{"building overlay window " + env.label(5, "m1"),
                                             "building window " + env.label(5, "m1"), "out of windows"};
         },
         [](const Env& env) {
             const std::string first = env.label(5, "m0");
             return std::vector<std::string>{"build " + first, "position -1920,0 " + first,
                                             "size 1920x1080 " + first, "dock " + first,
                                             "build " + env.label(5, "m1")};
         }},
    };
    for (const auto& c : cases) {
        Env env;
        const std::int64_t reminder = c.setup(env);
        auto shown = env.show(5, reminder);
        ASSERT_FALSE(shown) << c.what;
        const auto frames = c.frames(env);
        const auto& got = shown.error().frames();
        // Checked first so that slicing got by frames.size() stays inside the error's frames.
        ASSERT_GE(got.size(), frames.size()) << c.what;
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(frames.size())),
                  frames)
            << c.what;
        EXPECT_EQ(env.app.requests_now(), c.requests(env)) << c.what;
        // However far the flow got, a failed firing leaves no active record and no log line.
        EXPECT_TRUE(env.active_ids().empty()) << c.what;
        EXPECT_TRUE(env.lines().empty()) << c.what;
    }
}

// A timeout of 0 seconds lets the timer end the glow right after it is shown, with no time passing
// on the manual clocks.
TEST_F(OverlayFlow, TimeoutDismissesTheFiringWithTimeout) {
    const std::int64_t reminder = add_glow(5, {}, 0);
    check(show(5, reminder));
    const std::string window = label(5, "m0");
    // The dismissal's log line comes last, after its event.
    ASSERT_TRUE(eventually([&] { return !dismissed_events().empty() && lines().size() == 2; }));
    EXPECT_EQ(firing(5), (FiringRow{rfc3339(clock.now()), "timeout", std::nullopt}));
    EXPECT_TRUE(active_ids().empty());
    EXPECT_EQ(app.emitted_now(), (std::vector<std::pair<std::string, std::string>>{
                                     {window, begin_event(5)}, {"*", dismissed_event(5, "timeout")}}));
    EXPECT_FALSE(app.has_window(window));
    // One completion on Jan 2 with 0 ms on screen, since the manual monotonic clock never moved.
    EXPECT_EQ(stats(), (std::vector<DailyStat>{{"2030-01-02", 1, 0}}));
    // The timer may fire before the spawn line is written.
    EXPECT_THAT(lines(),
                UnorderedElementsAre(fmt::format(" INFO overlay: spawned [{}] for reminder {}", window, reminder),
                                     fmt::format(" INFO overlay: dismissed firing 5 (reminder {}) via timeout",
                                                 reminder)));
}

// A glow slow to come on screen keeps its whole time there: the timeout counts from then.
TEST_F(OverlayFlow, TheTimeoutCountsFromTheMomentTheGlowIsFirstOnScreen) {
    // The shell holds back the shown notice, so the 1 s timeout cannot start; after 1.5 s of real
    // time the glow must still be active.
    app.hold_shown = true;
    const std::int64_t reminder = add_glow(5, {}, 1);
    check(show(5, reminder));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5})) << "dismissed before it was ever shown";
    // Taken just before show_held() reports the one held showing, so the dismissal must come at
    // least a full second after this point.
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_EQ(app.show_held(), 1u);
    ASSERT_TRUE(eventually([&] { return firing(5) && firing(5)->method == "timeout"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 1s);
    EXPECT_TRUE(active_ids().empty());
}

// Timers run on real time through the runtime; the manual clocks only set labels and stamps.
TEST_F(OverlayFlow, TimersAreNeverCancelledAndEndOnlyTheShowingTheyWereStartedFor) {
    // A: dismissed by hand before its timer runs out; the timer then finds nothing.
    const std::int64_t a = add_glow(1, {}, 1);
    check(show(1, a));
    ASSERT_TRUE(dismiss(1, "tray"));
    // B: dismissed and brought back half a second later; the first showing's timer leaves the
    // second showing alone, whose own full timeout ends it.
    const std::int64_t b = add_glow(2, {}, 1);
    check(show(2, b));
    const auto first_shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(dismiss(2, "tray"));
    std::this_thread::sleep_for(500ms);
    // Moves the wall milliseconds so the undo's windows get labels different from the first
    // showing's.
    clock.advance(20ms);
    check(undo(2));
    const auto undone = std::chrono::steady_clock::now();
    ASSERT_EQ(active_ids(), (std::vector<std::int64_t>{2}));

    // The first showing's timer is due about 1 s after first_shown; at 1.2 s firing 2 must still
    // be active.
    std::this_thread::sleep_until(first_shown + 1200ms);  // past the first timer
    ASSERT_EQ(active_ids(), (std::vector<std::int64_t>{2}));
    ASSERT_TRUE(eventually([&] { return firing(2) && firing(2)->method == "timeout"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - undone, 1s);

    EXPECT_EQ(firing(1)->method, "tray");
    EXPECT_TRUE(firing(2)->undone_at.has_value());
    EXPECT_TRUE(active_ids().empty());
    // Three dismissals in all: two by tray and the one the second showing's own timer made, all
    // counted on the same day's row.
    EXPECT_EQ(dismissed_events(), (std::vector<std::pair<std::string, std::string>>{
                                      {"*", dismissed_event(1, "tray")},
                                      {"*", dismissed_event(2, "tray")},
                                      {"*", dismissed_event(2, "timeout")}}));
    ASSERT_EQ(stats().size(), 1u);
    EXPECT_EQ(stats()[0].completed_count, 3);
}

TEST_F(OverlayFlow, APreviewReplacesTheRunningPreviewAfterItsOwnWindowsAreShown) {
    // The first reminder's default style: no effect and 0 ms fade-out, as the recorded preview
    // shows.
    GlowStyle style = overlay::load_reminder_with_style(pool, add_glow(1))->glow_style;
    check(preview(style, "Draft", "draft"));
    // Preview labels read overlay-preview-<id>-<wall ms>-m<n>, so the same id at a new wall time
    // gets new labels.
    const std::string first = fmt::format("overlay-preview-draft-{}-m0", clock.ms());
    EXPECT_EQ(*state->preview.lock(), (PreviewOverlay{{first}, "none", 0}));
    ASSERT_EQ(app.built_now().size(), 1u);
    EXPECT_EQ(app.built_now()[0].url, overlay::overlay_url(style, "Draft"));

    // Five milliseconds later, so the second preview's labels cannot equal the first's.
    clock.advance(5ms);
    set_mode(R"("duplicate")");
    app.all = std::vector<shell::Monitor>{kLeft, kMain};
    style.completion_effect = "sparkle";
    style.fade_out_ms = 900;
    check(preview(style, "Tea", "7"));
    const std::string second0 = fmt::format("overlay-preview-7-{}-m0", clock.ms());
    const std::string second1 = fmt::format("overlay-preview-7-{}-m1", clock.ms());
    EXPECT_EQ(*state->preview.lock(), (PreviewOverlay{{second0, second1}, "sparkle", 900}));

    // The old preview (fade-out 0, no effect) closes at once, once the new one is on screen.
    const auto requests = app.requests_now();
    // Index of the first matching request, or requests.size() when there is none; the assert below
    // first makes sure the close happened at all.
    const auto pos = [&](const std::string& r) {
        return std::find(requests.begin(), requests.end(), r) - requests.begin();
    };
    ASSERT_LT(pos("close " + first), static_cast<std::ptrdiff_t>(requests.size()));
    EXPECT_LT(pos("click-through " + second1), pos("close " + first));
    // Closing the old preview sends it a dismiss-begin with firing id 0 and no broadcast
    // dismissal.
    EXPECT_EQ(app.emitted_now(), (std::vector<std::pair<std::string, std::string>>{{first, begin_event(0)}}));

    // Failing previews leave the running one alone.
    set_mode(R"("extend")");
    GlowStyle no_edges = style;
    no_edges.edges = "[]";
    auto empty = preview(no_edges, "Tea", "7");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().frames(), (std::vector<std::string>{"no overlay windows planned for preview (7)"}));
    set_mode(R"("single")");
    // Every build is refused, so the draft preview fails on its one window while the preview of 7
    // stays recorded and on screen.
    app.fault = [](std::string_view kind, std::string_view) -> std::optional<std::string> {
        return kind == "build" ? std::optional<std::string>("no") : std::nullopt;
    };
    clock.advance(5ms);
    auto failed = preview(style, "Tea", "draft");
    ASSERT_FALSE(failed);
    const std::string refused = fmt::format("overlay-preview-draft-{}-m0", clock.ms());
    EXPECT_EQ(failed.error().frames(),
              (std::vector<std::string>{"building preview window " + refused, "building window " + refused, "no"}));
    EXPECT_EQ(state->preview.lock()->value().labels, (std::vector<std::string>{second0, second1}));
    EXPECT_TRUE(app.has_window(second0));
    EXPECT_TRUE(dismissed_events().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{" INFO overlay: preview spawned for draft (1 window)",
                                                 " INFO overlay: preview spawned for 7 (2 windows)"}));
}

TEST_F(OverlayFlow, APreviewStoppedWhileItsWindowsAreBuiltNeverStaysOnScreen) {
    const GlowStyle style = overlay::load_reminder_with_style(pool, add_glow(1))->glow_style;
    // The settings window closes while the preview's window is being shown: the stop finds
    // nothing recorded yet, and the preview must not record itself afterwards.
    app.fault = [this](std::string_view kind, std::string_view) -> std::optional<std::string> {
        // stop_preview runs between the window's show and the recording of the preview, and
        // returning nullopt lets the show itself succeed.
        if (kind == "show") overlay::stop_preview(flows());
        return std::nullopt;
    };
    check(preview(style, "Draft", "draft"));
    const std::string stopped = fmt::format("overlay-preview-draft-{}-m0", clock.ms());
    EXPECT_FALSE(state->preview.lock()->has_value());
    EXPECT_FALSE(app.has_window(stopped));

    // Later previews and stops work as before.
    app.fault = nullptr;
    clock.advance(5ms);
    check(preview(style, "Draft", "draft"));
    const std::string shown = fmt::format("overlay-preview-draft-{}-m0", clock.ms());
    EXPECT_EQ(state->preview.lock()->value().labels, std::vector<std::string>{shown});
    // With a preview running, stop_preview returns a true result, closes its window and clears the
    // record; with nothing running, the later call returns false.
    EXPECT_TRUE(overlay::stop_preview(flows()));
    EXPECT_FALSE(state->preview.lock()->has_value());
    EXPECT_FALSE(app.has_window(shown));
    EXPECT_FALSE(overlay::stop_preview(flows()));
    EXPECT_EQ(lines(), (std::vector<std::string>{" INFO overlay: preview for draft ended before it was shown",
                                                 " INFO overlay: preview spawned for draft (1 window)"}));
}

// Without a firing id the greatest active id is chosen, not the one shown last.
TEST_F(OverlayFlow, DismissWithoutAFiringIdEndsTheGreatestIdAndAnInactiveFiringIsLeftAlone) {
    const std::int64_t r15 = add_glow(15);
    const std::int64_t r12 = add_glow(12);
    check(show(15, r15));
    clock.advance(1s);
    check(show(12, r12));  // appears later, but its id is smaller

    EXPECT_EQ(ended(dismiss(std::nullopt, "shortcut")), (std::optional<DismissedFiring>{{15, r15}}));
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{12}));

    // Unknown ids and firings already dismissed return nothing and leave events, log lines and the
    // stored method untouched.
    const auto emitted = app.emitted_now().size();
    const auto before = lines();
    EXPECT_EQ(ended(dismiss(99, "tray")), std::optional<DismissedFiring>{});
    EXPECT_EQ(ended(dismiss(15, "tray")), std::optional<DismissedFiring>{});
    EXPECT_EQ(app.emitted_now().size(), emitted);
    EXPECT_EQ(lines(), before);
    EXPECT_EQ(firing(15)->method, "shortcut");

    // Once firing 12 is ended no glow is active, so a further dismissal without an id ends nothing
    // and the count stays at two.
    EXPECT_EQ(ended(dismiss(std::nullopt, "tray")), (std::optional<DismissedFiring>{{12, r12}}));
    EXPECT_EQ(ended(dismiss(std::nullopt, "tray")), std::optional<DismissedFiring>{});
    EXPECT_EQ(stats()[0].completed_count, 2);
}

TEST_F(OverlayFlow, DismissalWritesTheRowCountsTheDayAndAnnouncesIt) {
    // Shown just before a UTC midnight, dismissed just after: 400 ms on the new day.
    const std::int64_t reminder = add_glow(5);
    // clock.set moves the monotonic clock along with the wall clock, so 23:59:59.900 to
    // 00:00:00.300 the next day is 400 ms on screen.
    clock.set(at(kJan2, 23h + 59min + 59s + 900ms));
    check(show(5, reminder));
    const std::string window = label(5, "m0");
    clock.set(at(kJan3, 300ms));
    EXPECT_EQ(ended(dismiss(std::nullopt, "tray")), (std::optional<DismissedFiring>{{5, reminder}}));

    EXPECT_EQ(firing(5), (FiringRow{"2030-01-03T00:00:00.300+00:00", "tray", std::nullopt}));
    // The stats row takes the dismissal's UTC date, Jan 3, even though the glow was shown on Jan
    // 2.
    EXPECT_EQ(stats(), (std::vector<DailyStat>{{"2030-01-03", 1, 400}}));
    EXPECT_EQ(app.emitted_now(), (std::vector<std::pair<std::string, std::string>>{
                                     {window, begin_event(5)}, {"*", dismissed_event(5, "tray")}}));
    EXPECT_FALSE(app.has_window(window));  // no fade-out, no effect: closed at once
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           fmt::format(" INFO overlay: spawned [{}] for reminder {}", window, reminder),
                           fmt::format(" INFO overlay: dismissed firing 5 (reminder {}) via tray", reminder)}));

    // The second dismissal of the day adds to the same row.
    const std::int64_t other = add_glow(6);
    // Shown at 1 s, dismissed at 2.25 s: 1250 ms more, making 400 + 1250 = 1650 for two
    // completions.
    clock.set(at(kJan3, 1s));
    check(show(6, other));
    clock.set(at(kJan3, 2250ms));
    ASSERT_TRUE(dismiss(6, "shortcut"));
    EXPECT_EQ(stats(), (std::vector<DailyStat>{{"2030-01-03", 2, 1650}}));

    // A reminder deleted while its glow shows: no row to update, but the dismissal counts.
    const std::int64_t deleted = add_glow(7);
    check(show(7, deleted));
    // 100 ms on screen brings the day to 1750 ms across three completions.
    clock.advance(100ms);
    run(fmt::format("DELETE FROM reminders WHERE id = {}", deleted));
    EXPECT_EQ(ended(dismiss(7, "tray")), (std::optional<DismissedFiring>{{7, deleted}}));
    // After the reminder's deletion the firing's row no longer reads back, yet the dismissal still
    // returns the firing and counts.
    EXPECT_EQ(firing(7), std::nullopt);
    EXPECT_EQ(stats(), (std::vector<DailyStat>{{"2030-01-03", 3, 1750}}));
    EXPECT_EQ(dismissed_events().back(), (std::pair<std::string, std::string>{"*", dismissed_event(7, "tray")}));
}

TEST_F(OverlayFlow, AFailedWriteChangesNoRowButTheGlowIsGoneAllTheSame) {
    // The trigger aborts every insert into stats_daily, so each dismissal's transaction fails at
    // the stats step.
    run("CREATE TRIGGER refuse_stats BEFORE INSERT ON stats_daily BEGIN SELECT RAISE(ABORT, 'stats refused'); END");
    const std::int64_t reminder = add_glow(5);
    check(show(5, reminder));
    const std::string window = label(5, "m0");
    const auto before = lines();

    auto failed = dismiss(5, "tray");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr("stats refused"));
    // An all-empty row: the firings update made in the same transaction was rolled back.
    EXPECT_EQ(firing(5), (FiringRow{}));  // the firings update was rolled back with it
    EXPECT_TRUE(stats().empty());
    EXPECT_TRUE(active_ids().empty());
    EXPECT_FALSE(app.has_window(window));
    // The dismiss-begin reached the window, but no broadcast dismissal was sent and no line was
    // logged.
    EXPECT_EQ(app.emitted_now(), (std::vector<std::pair<std::string, std::string>>{{window, begin_event(5)}}));
    EXPECT_EQ(lines(), before);

    // The timeout's failure is logged with the whole chain.
    const std::int64_t timed = add_glow(6, {}, 0);
    check(show(6, timed));
    // Two new lines are expected: the spawn and the timer's warning.
    ASSERT_TRUE(eventually([&] { return lines().size() == before.size() + 2; }));
    const auto now = lines();
    // The timer may fire before the spawn line is written.
    EXPECT_THAT(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end()),
                UnorderedElementsAre(fmt::format(" INFO overlay: spawned [{}] for reminder {}", label(6, "m0"), timed),
                                     StartsWith(" WARN overlay timeout dismiss failed: stats refused")));

    // No connection was left inside a transaction.
    run("DROP TRIGGER refuse_stats");
    const std::int64_t later = add_glow(7);
    check(show(7, later));
    ASSERT_TRUE(dismiss(7, "tray"));
    EXPECT_EQ(firing(7)->method, "tray");
    // One completion only, since the failed dismissals wrote no stats row.
    EXPECT_EQ(stats()[0].completed_count, 1);
}

TEST_F(OverlayFlow, WindowsCloseAfterTheDelayAndOnesAlreadyGoneAreSkipped) {
    set_mode(R"("duplicate")");
    app.all = std::vector<shell::Monitor>{kLeft, kMain};
    // A preview window the shell knows of, closed below through close_windows with a 250 ms
    // fade-out.
    app.labels.push_back("preview-window");
    // Fade-out 300 ms against the flash effect's 400 ms; the close delay takes the longer.
    const std::int64_t reminder = add_glow(5, {.effect = "flash", .fade_out_ms = 300});  // 400 ms
    check(show(5, reminder));
    const std::string w0 = label(5, "m0");
    const std::string w1 = label(5, "m1");

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dismiss(5, "tray"));
    overlay::close_windows(rt, app, PreviewOverlay{{"preview-window"}, "none", 250});
    const auto closes = [&](const std::string& label) {
        const auto r = app.requests_now();
        return std::count(r.begin(), r.end(), "close " + label);
    };
    // Right after the dismissal no window has been asked to close; closing waits for the delay.
    EXPECT_EQ(closes(w0) + closes(w1), 0);
    // Closed by hand, so the close at the delay finds w1 gone and must skip it.
    check(app.close(w1));  // gone before the timer wakes

    ASSERT_TRUE(app.wait_for("close " + w0));
    ASSERT_TRUE(app.wait_for("close preview-window"));
    EXPECT_GE(*app.request_time("close " + w0) - started, 400ms);
    EXPECT_GE(*app.request_time("close preview-window") - started, 250ms);
    // Gives the timer for w1, due together with w0's, time to run, so the count below shows it
    // sent no second close.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closes(w1), 1);
    EXPECT_EQ(app.labels_now(), (std::vector<std::string>{"settings"}));
    EXPECT_EQ(app.emitted_now(), (std::vector<std::pair<std::string, std::string>>{
                                     {w0, begin_event(5)},
                                     {w1, begin_event(5)},
                                     {"*", dismissed_event(5, "tray")},
                                     {"preview-window", begin_event(0)}}));
}

// The delay is the larger of the fade-out and the effect's duration, with a negative fade-out
// counting as 0; effect names match case by case, so "Sparkle" and the unnamed "burst" last 0 ms,
// and slide with 250 ms fade-out waits 600 ms.
TEST(OverlayFlowTimes, CloseDelayIsTheLongerOfFadeOutAndEffect) {
    struct Case {
        std::string effect;
        std::int64_t effect_ms;
        std::int64_t fade_out_ms;
        std::int64_t delay_ms;
    };
    const std::vector<Case> cases = {
        {"none", 0, 0, 0},          {"none", 0, -5, 0},         {"flash", 400, 2000, 2000},
        {"flash", 400, 0, 400},     {"ripple", 400, -5, 400},   {"slide", 600, 250, 600},
        {"dissolve", 700, 700, 700}, {"sparkle", 1700, 250, 1700}, {"Sparkle", 0, 250, 250},
        {"burst", 0, 90, 90},       {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlay::effect_duration_ms(c.effect), c.effect_ms) << c.effect;
        EXPECT_EQ(overlay::close_delay_ms(c.fade_out_ms, c.effect), c.delay_ms) << c.effect << " " << c.fade_out_ms;
    }
}

TEST(OverlayFlowTimes, TimeToDismissIsWholeMillisecondsAndNeverNegative) {
    using std::chrono::nanoseconds;
    // Shown 100 h after the steady clock's epoch so that the -5 s case stays a valid later time
    // point.
    const std::chrono::steady_clock::time_point shown{std::chrono::hours(100)};
    struct Case {
        nanoseconds after;
        std::int64_t ms;
    };
    // Truncated to whole milliseconds: 999,999 ns gives 0 and 999,999,999 ns gives 999; 8 h 40 s
    // gives 28,800,000 + 40,000 = 28,840,000; a time before the showing gives 0.
    const std::vector<Case> cases = {
        {400ms, 400}, {nanoseconds(999'999), 0}, {999'999'999ns, 999}, {8h + 40s, 28'840'000}, {0ns, 0}, {-5s, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay::time_to_dismiss_ms(shown, shown + c.after), c.ms) << c.after.count() << " ns";
}

// Glows up for 40 s while the wall clock steps: the time to dismiss is the 40 s the glow was
// on screen; the stored times stay wall-clock times.
TEST(OverlayFlowTimes, TimeToDismissIsTheTimeOnScreenWhateverTheWallClockDoes) {
    // +8 h moves the wall clock to 17:00 and -90 s to 08:58:30, both on Jan 2, while only the 40 s
    // advance reaches the monotonic clock.
    for (const std::chrono::seconds step : {std::chrono::seconds(8h), -90s}) {
        Env env;
        const std::int64_t reminder = env.add_glow(5);
        check(env.show(5, reminder));
        env.clock.step(step);
        env.clock.advance(40s);
        ASSERT_TRUE(env.dismiss(std::nullopt, "timeout")) << step.count();
        // The stored dismissal time is the wall time, so it carries the step: 09:00 + step + 40 s.
        EXPECT_EQ(env.firing(5), (FiringRow{rfc3339(at(kJan2, 9h) + step + 40s), "timeout", std::nullopt}))
            << step.count();
        EXPECT_EQ(env.stats(), (std::vector<DailyStat>{{utc_date(env.clock.now()), 1, 40'000}})) << step.count();
    }
}

TEST_F(OverlayFlow, UndoShowsTheNewestDismissalAgainUnderNewLabels) {
    // Pushed 5 then 6, popped newest first: 6, then 5, then nothing.
    overlay::RecentDismissals recent;
    const std::int64_t r5 = add_glow(5);
    const std::int64_t r6 = add_glow(6);
    check(show(5, r5));
    check(show(6, r6));
    const std::string old5 = label(5, "m0");
    const std::string old6 = label(6, "m0");
    // Two seconds pass before the dismissals, but the stats taken after them are kept only to show
    // that undoing leaves them unchanged.
    clock.advance(2s);
    for (const std::int64_t id : {5, 6}) {
        auto d = dismiss(id, "tray");
        ASSERT_TRUE(d && *d);
        recent.push_recent((*d)->firing_id, (*d)->reminder_id);
    }
    const auto counted = stats();

    // Three more seconds move the wall milliseconds, so the undone glow's label differs from its
    // first one.
    clock.advance(3s);
    const auto newest = recent.pop_recent();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->firing_id, 6);
    check(undo(newest->firing_id));
    const std::string new6 = label(6, "m0");
    EXPECT_NE(new6, old6);
    // Undoing clears the dismissal time and method and stamps undone_at with the current wall
    // time.
    EXPECT_EQ(firing(6), (FiringRow{std::nullopt, std::nullopt, rfc3339(clock.now())}));
    // The new record takes the undo's wall and monotonic times, so a later dismissal measures from
    // the reshowing.
    EXPECT_EQ(state->active.lock()->at(6), (ActiveOverlay{{new6}, rfc3339(clock.now()), "none", r6, 0, clock.mono_now()}));
    EXPECT_TRUE(app.has_window(new6));

    clock.advance(1s);
    const auto older = recent.pop_recent();
    ASSERT_TRUE(older);
    EXPECT_EQ(older->firing_id, 5);
    check(undo(older->firing_id));
    const std::string new5 = label(5, "m0");
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_FALSE(recent.pop_recent());
    EXPECT_EQ(stats(), counted);  // an undo keeps the completions

    // Dismissed again: undone_at stays and the completion counts once more.
    const auto undone_at = firing(6)->undone_at;
    clock.advance(500ms);
    ASSERT_TRUE(dismiss(6, "shortcut"));
    // Dismissing again writes the new time and method but keeps undone_at from the undo.
    EXPECT_EQ(firing(6), (FiringRow{rfc3339(clock.now()), "shortcut", undone_at}));
    EXPECT_EQ(stats()[0].completed_count, counted[0].completed_count + 1);

    const auto spawned = [](const std::string& l, std::int64_t r) {
        return fmt::format(" INFO overlay: spawned [{}] for reminder {}", l, r);
    };
    const auto dismissed = [](std::int64_t f, std::int64_t r, std::string_view m) {
        return fmt::format(" INFO overlay: dismissed firing {} (reminder {}) via {}", f, r, m);
    };
    EXPECT_EQ(lines(), (std::vector<std::string>{spawned(old5, r5), spawned(old6, r6), dismissed(5, r5, "tray"),
                                                 dismissed(6, r6, "tray"), spawned(new6, r6), spawned(new5, r5),
                                                 dismissed(6, r6, "shortcut")}));
}

// Each case shows and dismisses firing 5 in a fresh Env, breaks something, then undoes one second
// later.
TEST(OverlayFlowFailures, AFailedUndoReturnsItsError) {
    struct Case {
        std::string what;
        std::function<void(Env&)> break_it;  // after firing 5 was shown and dismissed
        std::int64_t firing_id;
        std::string error;  // part of the error chain
        bool marked_undone;
    };
    const std::vector<Case> cases = {
        {"the firing does not exist", [](Env&) {}, 999, "firing 999 not found", false},
        {"the firing's reminder was deleted", [](Env& env) { env.run("DELETE FROM reminders"); }, 5,
         "firing 5 not found", false},
        {"the database cannot read it", [](Env& env) { env.run("DROP TABLE firings"); }, 5, "no such table: firings",
         false},
        {"no monitor to show it on",
         [](Env& env) {
             env.app.primary_answer = std::optional<shell::Monitor>{};
             env.app.all = std::vector<shell::Monitor>{};
         },
         5, "no monitors available", true},
    };
    for (const auto& c : cases) {
        Env env;
        const std::int64_t reminder = env.add_glow(5);
        check(env.show(5, reminder));
        ASSERT_TRUE(env.dismiss(5, "tray"));
        const auto before = env.firing(5);
        c.break_it(env);
        env.clock.advance(1s);
        auto undone = env.undo(c.firing_id);
        ASSERT_FALSE(undone) << c.what;
        EXPECT_THAT(undone.error().chain(), ::testing::HasSubstr(c.error)) << c.what;
        if (c.marked_undone) {
            // With no monitor the row is already marked undone before the show fails, yet nothing
            // is active.
            EXPECT_EQ(env.firing(5), (FiringRow{std::nullopt, std::nullopt, rfc3339(env.clock.now())})) << c.what;
        } else if (c.firing_id == 5 && env.firing(5)) {
            EXPECT_EQ(env.firing(5), before) << c.what;
        }
        EXPECT_TRUE(env.active_ids().empty()) << c.what;
    }
}

}  // namespace
}  // namespace vorlix
