// `dismiss_current` and `undo_last_dismiss` through the real dispatcher, against a real
// database in a temp dir, a recording shell for the windows and an undo history whose
// monotonic clock the test moves by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dismiss.hpp"
#include "db.hpp"
#include "dispatcher.hpp"
#include "fake_shell.hpp"
#include "overlay/mod.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::open_db;
using testing::Answer;
using testing::kNull;

using namespace std::chrono_literals;
using testing::FakeShell;
using Steady = std::chrono::steady_clock;

// One 1920×1080 screen at the origin whose work area covers all of it; the fake shell gives it as
// both the primary monitor and the only one, and with it each shown glow builds one window, as the
// builds() counts below expect.
const shell::Monitor kMonitor{"DP-1", 1920, 1080, 0, 0, shell::WorkArea{0, 0, 1920, 1080}, 1.0};

using FiringRow = testing::DismissalRow;

// The form used by the test without a fixture; the fixture's member call hides it, so the member
// reaches it by its qualified name.
Answer call(Dispatcher& dispatcher, std::string name) { return testing::call_command(dispatcher, std::move(name)); }

class DismissCommands : public ::testing::Test {
protected:
    // Order matters here: the monitors are set before any glow is built, and the AppState goes
    // into the shell's slot before the commands are registered against that slot. The undo history
    // reads its time from `now` instead of the real steady clock, so advance() moves the undo
    // window at once.
    DismissCommands() {
        app.primary_answer = std::optional<shell::Monitor>{kMonitor};
        app.all = std::vector<shell::Monitor>{kMonitor};
        // The lambda keeps its own copy of the shared pointer, so the time point it reads stays
        // alive as long as the history does.
        auto recent = std::make_shared<overlay::RecentDismissals>([now = now] { return *now->lock(); });
        // Only the sender half of a fresh signal channel is kept; nothing in these tests reads
        // scheduler signals.
        state = std::make_shared<const AppState>(
            AppState{pool, overlay::OverlayState::create(), scheduler::signal_channel().first, recent});
        app.state_slot().set(state);
        commands::register_dismiss_commands(dispatcher, rt, app);
    }

    // A reminder of its own, fired as `firing_id` and shown; returns the reminder id.
    std::int64_t show_glow(std::int64_t firing_id, std::optional<std::int64_t> timeout = std::nullopt) {
        // Each call adds its own style, reminder and firing row, so glows shown in one test never
        // share a reminder. Failures are only EXPECTs: an id falls back to 0 and the test goes on
        // to report what follows.
        auto style = pool.execute(
            "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_out_ms) "
            "VALUES ('[\"top\"]', 80, '#00FF00', 0.5, 0, 'none', 0)");
        // The streamed error text is built only when the check fails, so error() is never called
        // on a success.
        EXPECT_TRUE(style) << style.error().chain();
        // `timeout` lands in timeout_seconds; the timeout test passes 0 so its glow ends by itself
        // at once.
        auto reminder = pool.execute(
            "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, created_at, updated_at) "
            "VALUES ('Drink', '* * * * *', ?1, ?2, 't', 't')",
            {sql::bind(timeout), sql::bind(style ? style->last_insert_rowid : 0)});
        EXPECT_TRUE(reminder) << reminder.error().chain();
        const std::int64_t reminder_id = reminder ? reminder->last_insert_rowid : 0;
        // The firing id is chosen by the test instead of being assigned, so the tests can name
        // firings 4, 5 and 6 directly.
        EXPECT_TRUE(pool.execute("INSERT INTO firings (id, reminder_id, fired_at) VALUES (?1, ?2, ?3)",
                                 {sql::bind(firing_id), sql::bind(reminder_id),
                                  sql::bind(std::string("2030-01-02T09:00:00+00:00"))}));
        // Needs both ids, so it comes after the inserts; each call asks the shell for one more
        // window.
        auto shown = overlay::spawn_for_firing(overlay::context_of(rt, app, *state), firing_id, reminder_id);
        EXPECT_TRUE(shown) << shown.error().chain();
        return reminder_id;
    }

    Answer call(std::string name) { return vorlix::call(dispatcher, std::move(name)); }
    // Only the history's clock moves; timers on the runtime keep real time, which is why the
    // timeout test polls instead.
    void advance(Steady::duration d) { *now->lock() += d; }

    // Read under the overlay's lock and sorted, so comparisons do not depend on the map's order.
    std::vector<std::int64_t> active_ids() const {
        std::vector<std::int64_t> ids;
        for (const auto& [id, record] : *state->overlay->active.lock()) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // In the order the firings were dismissed: dismissing 6 and then 5 gives {6, 5}, and an undo
    // takes the last one.
    std::vector<std::int64_t> remembered() const {
        std::vector<std::int64_t> ids;
        for (const auto& e : state->recent_dismissals->entries()) ids.push_back(e.firing_id);
        return ids;
    }
    // A missing row records a failure and yields a default row, so the test goes on instead of
    // crashing.
    FiringRow firing(std::int64_t id) const {
        auto row = testing::dismissal_row(pool, id);
        EXPECT_TRUE(row) << "no firing " << id;
        return row.value_or(FiringRow{});
    }
    // COALESCE makes an empty stats_daily count as 0; -1 stands for a failed query, so it cannot
    // pass for a real count.
    std::int64_t completed() const {
        auto conn = pool.acquire();
        auto n = (*conn)->fetch_one<std::int64_t>("SELECT COALESCE(SUM(completed_count), 0) FROM stats_daily", {},
                                                  [](const sql::Row& r) { return r.first_i64(); });
        return n ? *n : -1;
    }
    // Windows the fake shell has been asked to build so far: one per shown glow and one more for
    // each undo that shows a glow again.
    std::size_t builds() const { return app.built_now().size(); }

    // Members are destroyed in reverse order: the dispatcher and runtime go first, and the pool
    // goes before the temp dir that holds its database.
    testing::TempDir dir;
    sql::Pool pool = open_db(dir.path());
    FakeShell app;
    std::shared_ptr<runtime::Mutex<Steady::time_point>> now =
        std::make_shared<runtime::Mutex<Steady::time_point>>(Steady::now());
    std::shared_ptr<const AppState> state;
    runtime::Runtime rt{2};  // after what its tasks use, so they end first
    // Built after rt and the shell whose slot it reads.
    Dispatcher dispatcher{rt, app.state_slot()};
};

// With nothing on screen the command still answers null, emits nothing and remembers nothing. With
// 5 and then 6 shown, it ends 6, the newest, and marks only that firing with the method "tray".
TEST_F(DismissCommands, DismissCurrentEndsTheLatestGlowAndRemembersIt) {
    EXPECT_EQ(call("dismiss_current"), kNull);
    EXPECT_TRUE(app.emitted_now().empty());
    EXPECT_TRUE(remembered().empty());

    show_glow(5);
    show_glow(6);
    EXPECT_EQ(call("dismiss_current"), kNull);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(firing(6).method, "tray");
    EXPECT_FALSE(firing(5).method);
    EXPECT_EQ(call("dismiss_current"), kNull);
    EXPECT_TRUE(active_ids().empty());
    EXPECT_EQ(firing(5).method, "tray");
    EXPECT_EQ(remembered(), (std::vector<std::int64_t>{6, 5}));
    // A dismiss with nothing left on screen leaves the history as it was.
    EXPECT_EQ(call("dismiss_current"), kNull);
    EXPECT_EQ(remembered(), (std::vector<std::int64_t>{6, 5}));
}

// The undo clears dismissed_at and method, sets undone_at and shows the glow again (the second
// build), while the completion counted by the dismissal stays at 1.
TEST_F(DismissCommands, UndoWithinTheWindowShowsTheFiringAgain) {
    show_glow(5);
    ASSERT_EQ(call("dismiss_current"), kNull);
    const std::int64_t counted = completed();
    advance(10s);  // exactly the window: still undoable
    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(builds(), 2u);
    const FiringRow row = firing(5);
    EXPECT_FALSE(row.dismissed_at);
    EXPECT_FALSE(row.method);
    EXPECT_TRUE(row.undone_at);
    EXPECT_EQ(completed(), counted);
    EXPECT_EQ(counted, 1);
    // Nothing left to undo.
    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    // The empty undo builds no further window.
    EXPECT_EQ(builds(), 2u);
}

// One second past the window: the undo answers null, shows nothing, leaves the row dismissed and
// drops the entry from the history.
TEST_F(DismissCommands, UndoAfterTheWindowShowsNothing) {
    show_glow(5);
    ASSERT_EQ(call("dismiss_current"), kNull);
    advance(11s);
    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    EXPECT_TRUE(active_ids().empty());
    EXPECT_EQ(builds(), 1u);
    EXPECT_EQ(firing(5).method, "tray");
    EXPECT_FALSE(firing(5).undone_at);
    EXPECT_TRUE(remembered().empty());
}

// A timeout is not remembered, so the first undo reaches the dismissal of 4 made before it; the
// second finds nothing and leaves 5 timed out.
TEST_F(DismissCommands, ATimeoutIsNotUndoneButTheDismissalBeforeItIs) {
    show_glow(4);
    ASSERT_EQ(call("dismiss_current"), kNull);
    show_glow(5, 0);  // times out at once
    // The timeout runs on the runtime's real time, not the test's clock, so the loop polls the row
    // every 5 ms for up to 10 real seconds.
    const auto deadline = Steady::now() + 10s;
    while (firing(5).method != "timeout" && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(firing(5).method, "timeout");

    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{4}));
    EXPECT_TRUE(firing(4).undone_at);
    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{4}));
    EXPECT_FALSE(firing(5).undone_at);
}

// Once the reminder of firing 5 is deleted its firing is not found, so that undo rejects with an
// error record; the entry is forgotten all the same, so the next undo reaches 6.
TEST_F(DismissCommands, AFailedUndoIsForgottenAndTheNextUndoTakesTheOlderDismissal) {
    show_glow(6);
    const std::int64_t doomed = show_glow(5);
    ASSERT_EQ(call("dismiss_current"), kNull);  // 6
    ASSERT_EQ(call("dismiss_current"), kNull);  // 5, the newest remembered
    ASSERT_TRUE(pool.execute("DELETE FROM reminders WHERE id = ?1", {sql::bind(doomed)}));

    EXPECT_EQ(call("undo_last_dismiss"), (Answer{false, R"({"kind":"error","message":"firing 5 not found"})"}));
    EXPECT_EQ(call("undo_last_dismiss"), kNull);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{6}));
    EXPECT_TRUE(remembered().empty());
}

// Without stats_daily the dismissal's write fails: the glow still goes, but the answer is rejected
// with the database's bare message and the firing is not remembered.
TEST_F(DismissCommands, AFailedDismissalAnswersItsOutermostMessageAndIsNotRemembered) {
    show_glow(5);
    ASSERT_TRUE(pool.execute("DROP TABLE stats_daily"));
    const Answer answer = call("dismiss_current");
    EXPECT_FALSE(answer.resolved);
    const auto error = nlohmann::json::parse(answer.json);
    EXPECT_EQ(error["kind"], "error");
    // The database's own text, with nothing in front of it.
    EXPECT_THAT(error["message"].get<std::string>(), ::testing::StartsWith("no such table: stats_daily"));
    EXPECT_TRUE(active_ids().empty());  // the glow is gone all the same
    EXPECT_TRUE(remembered().empty());
}

// Nothing ever sets this slot, so both commands reject without touching any window.
TEST(DismissCommandsWithoutState, BothAnswerThatTheStateIsMissing) {
    FakeShell app;
    runtime::Runtime rt{1};
    Dispatcher dispatcher{rt, app.state_slot()};
    commands::register_dismiss_commands(dispatcher, rt, app);
    for (const char* name : {"dismiss_current", "undo_last_dismiss"})
        EXPECT_EQ(call(dispatcher, name), (Answer{false, R"({"kind":"error","message":"AppState missing"})"})) << name;
}

}  // namespace
}  // namespace vorlix
