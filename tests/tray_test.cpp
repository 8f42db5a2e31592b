// The tray's handlers: what each menu item and each icon event does, against a recording
// shell, a real database in a temp dir, the real scheduler channel and a real runtime for
// the dismissal and undo tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "fake_shell.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "shell/icon.hpp"
#include "support.hpp"
#include "settings_window.hpp"
#include "tray.hpp"

namespace vorlix {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using scheduler::SchedulerSignal;
using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = std::chrono::system_clock::time_point;

// Only the tray's own target: a line it logged under another one would not show.
constexpr std::string_view kTrayLines = "vorlix_lib::tray=debug";

// FakeShell forgets the exit request; the tray's "Quit" is nothing else.
class Shell : public testing::FakeShell {
public:
    // -1 means exit was never asked for; the quit item is expected to set 0.
    std::atomic<int> exit_status{-1};
    void exit(int status) override { exit_status = status; }
};

// Everything the handlers reach: the state in the shell's slot (with a hand-moved clock
// for the undo window), a receiver on the scheduler's channel and a shell with one monitor.
struct Env {
    Env() {
        // One 1920 by 1080 monitor at the origin serves as both the primary answer and the full
        // list.
        const shell::Monitor main{"DP-1", 1920, 1080, 0, 0, shell::WorkArea{0, 0, 1920, 1080}, 1.0};
        app.primary_answer = std::optional<shell::Monitor>{main};
        app.all = std::vector<shell::Monitor>{main};
        // A real migrated database in the temporary directory. Without it no handler can run, so
        // the process aborts.
        auto pool = db::init_db(dir.path());
        if (!pool) {
            ADD_FAILURE() << pool.error().chain();
            std::abort();
        }
        // The sender goes into AppState for the handlers; the receiver subscribed below collects
        // what they send.
        auto [tx, rx] = scheduler::signal_channel();
        // The dismissal memory reads its time from steady_offset rather than the real clock, so
        // advance_steady moves the undo window without waiting. The lambda holds the shared
        // pointer, so later changes are seen.
        auto recent = std::make_shared<overlay::RecentDismissals>([offset = steady_offset] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(offset->load()));
        });
        // The shell's slot and this member hold the same state, so anything reading the slot sees
        // the database and overlay the tests inspect.
        state = std::make_shared<const AppState>(AppState{*pool, overlay::OverlayState::create(), tx, recent});
        app.state_slot().set(state);
        received.emplace(state->scheduler_tx.subscribe());
    }

    // The clock handed to the handler always returns now, so snooze ends are exact; by default
    // that is the real time of the call.
    void click(std::string_view id, TimePoint now = std::chrono::system_clock::now()) {
        tray::handle_menu_event(app, rt, state, shell::MenuEvent{std::string(id)}, [now] { return now; });
    }
    // Moves only the dismissal memory's clock, by d in nanoseconds.
    void advance_steady(std::chrono::nanoseconds d) { *steady_offset += d.count(); }

    // Drains the channel until try_recv yields anything other than a signal, returning the signals
    // in the order received.
    std::vector<SchedulerSignal> signals() {
        std::vector<SchedulerSignal> out;
        for (;;) {
            auto r = received->try_recv();
            if (auto* s = std::get_if<SchedulerSignal>(&r)) out.push_back(*s);
            else return out;
        }
    }

    // A reminder with its own style and a firing of it on screen.
    void show_glow(std::int64_t firing_id) {
        // Each call adds its own style row, so the reminder and firing below get fresh ids every
        // time.
        auto style = state->db.execute(
            "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, pulse_period_ms, completion_effect, "
            "fade_in_ms, fade_out_ms, name_position, name_color) VALUES ('[\"top\"]', 90, '#FF8800', 0.5, 0, 2000, "
            "'none', 0, 0, 'off', '#FFFFFF')");
        ASSERT_TRUE(style) << style.error().chain();
        auto reminder = state->db.execute(
            "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, enabled, created_at, updated_at) "
            "VALUES ('Stretch', '*/5 * * * *', NULL, ?1, 1, '2030-01-01T00:00:00+00:00', '2030-01-01T00:00:00+00:00')",
            {sql::bind(style->last_insert_rowid)});
        ASSERT_TRUE(reminder) << reminder.error().chain();
        // The firing takes the caller's id, which tests use to tell glows apart, for example 5 and
        // 9.
        auto firing = state->db.execute(
            "INSERT INTO firings (id, reminder_id, fired_at) VALUES (?1, ?2, '2030-01-01T00:00:00+00:00')",
            {sql::bind(firing_id), sql::bind(reminder->last_insert_rowid)});
        ASSERT_TRUE(firing) << firing.error().chain();
        // Puts the glow on screen through the overlay, so its id appears in active().
        auto shown = overlay::spawn_for_firing(overlay::context_of(rt, app, *state), firing_id,
                                               reminder->last_insert_rowid);
        ASSERT_TRUE(shown) << shown.error().chain();
    }
    // Sorted so the comparison does not depend on the order in which the active collection is
    // iterated.
    std::vector<std::int64_t> active() const {
        std::vector<std::int64_t> ids;
        for (const auto& [id, glow] : *state->overlay->active.lock()) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Ids in the order entries() gives them; after dismissing 9 then 5 the tests expect {9, 5}.
    std::vector<std::int64_t> remembered() const {
        std::vector<std::int64_t> ids;
        for (const auto& entry : state->recent_dismissals->entries()) ids.push_back(entry.firing_id);
        return ids;
    }
    std::optional<std::string> undone_at(std::int64_t firing_id) const {
        auto conn = state->db.acquire();
        if (!conn) return std::nullopt;
        auto row = (*conn)->fetch_optional<std::optional<std::string>>(
            "SELECT undone_at FROM firings WHERE id = ?1", {sql::bind(firing_id)},
            [](const sql::Row& r) { return r.get_opt_text("undone_at"); });
        // Empty when the row is missing or unreadable, and also when undone_at is NULL.
        return row && *row ? **row : std::nullopt;
    }
    // Lets every spawned task and timer finish; the runtime takes no more after this.
    void settle() { rt.shutdown(); }

    testing::TempDir dir;
    testing::LogCapture log{kTrayLines};
    Shell app;
    // The fake steady clock starts one second (10^9 ns) past its epoch and moves only through
    // advance_steady.
    std::shared_ptr<std::atomic<std::int64_t>> steady_offset = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    std::shared_ptr<const AppState> state;
    std::optional<scheduler::SignalReceiver> received;
    runtime::Runtime rt{2};  // last: its tasks end before the rest goes
};

// A fixed UTC time on 2030-03-04, so expected snooze ends can be written out in full.
TimePoint utc(int h, int m, int s, std::chrono::milliseconds ms = 0ms) {
    using namespace std::chrono;
    return sys_days(year(2030) / March / 4) + hours(h) + minutes(m) + seconds(s) + ms;
}

// ---- the menu items ----

TEST(TrayMenu, EachItemCarriesOutItsAction) {
    struct Case {
        std::string id;
        std::vector<std::string> requests;
        std::vector<SchedulerSignal> signals;
        int exit_status = -1;
    };
    // Half a second is kept in now so the cases show the snooze end keeps it: 10:00:00.500 plus 15
    // minutes gives 10:15:00.500.
    const TimePoint now = utc(10, 0, 0, 500ms);
    const std::vector<Case> cases = {
        {"open_settings", {"show settings", "focus settings", "unminimize settings"}, {}},
        {"snooze_15", {}, {scheduler::Snooze{utc(10, 15, 0, 500ms)}}},
        {"snooze_30", {}, {scheduler::Snooze{utc(10, 30, 0, 500ms)}}},
        {"snooze_60", {}, {scheduler::Snooze{utc(11, 0, 0, 500ms)}}},
        {"pause_all", {}, {scheduler::Pause{}}},
        {"resume_all", {}, {scheduler::Resume{}}},
        {"quit", {}, {}, 0},
        // Ids are compared exactly; the submenu itself is no action.
        {"pause_menu", {}, {}},
        {"Quit", {}, {}},
        {"quit ", {}, {}},
        {"snooze_45", {}, {}},
        {"", {}, {}},
    };
    // A fresh Env per case. settle() waits for any spawned task before the requests, signals, exit
    // status and log are checked.
    for (const auto& c : cases) {
        Env env;
        env.click(c.id, now);
        env.settle();
        EXPECT_EQ(env.app.requests, c.requests) << c.id;
        EXPECT_EQ(env.signals(), c.signals) << c.id;
        EXPECT_EQ(env.app.exit_status, c.exit_status) << c.id;
        // Not even an unknown id leaves a log line.
        EXPECT_THAT(env.log.messages(), IsEmpty()) << c.id;
    }
}

// Without settle(), the signals are expected on the channel as soon as each click returns, in the
// order of the clicks.
TEST(TrayMenu, PauseThenResumeReachTheSchedulerInOrder) {
    Env env;
    env.click("pause_all");
    env.click("resume_all");
    EXPECT_EQ(env.signals(), (std::vector<SchedulerSignal>{scheduler::Pause{}, scheduler::Resume{}}));
}

TEST(TrayMenu, OpenAndQuitTouchOnlyTheWindowAndTheLoop) {
    Env env;
    env.click("open_settings");
    // Opening the settings window alone does not end the loop.
    EXPECT_EQ(env.app.exit_status, -1);
    env.click("quit");
    env.settle();
    EXPECT_EQ(env.app.requests, (std::vector<std::string>{"show settings", "focus settings", "unminimize settings"}));
    EXPECT_EQ(env.app.exit_status, 0);
    EXPECT_THAT(env.signals(), IsEmpty());
    EXPECT_THAT(env.log.messages(), IsEmpty());
}

// The threadsafe style runs the death statement in a freshly started test binary, which matters
// because Env starts runtime threads.
TEST(TrayMenu, ASnoozeBeyondTheTimeRangeIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The largest minute count puts the end out of range, and snooze_minutes is expected to end
    // the process with this message.
    EXPECT_DEATH(
        {
            Env env;
            tray::snooze_minutes(*env.state, std::numeric_limits<std::uint64_t>::max());
        },
        "snooze end out of the representable time range");
    // There are 30 s of room against a 60 s step, so the sum lies past TimePoint::max().
    EXPECT_DEATH(
        {
            Env env;  // a sum that overflows though the step alone fits
            const auto late = TimePoint::max() - std::chrono::seconds(30);
            tray::snooze_minutes(*env.state, 1, [late] { return late; });
        },
        "snooze end out of the representable time range");
}

// ---- dismiss and undo ----

TEST(TrayDismiss, WithNoGlowNothingHappens) {
    // Dismissing with no glow on screen leaves no memory, emits no event and logs nothing.
    Env env;
    env.click("dismiss_current");
    env.settle();
    EXPECT_THAT(env.remembered(), IsEmpty());
    EXPECT_TRUE(env.app.emitted.empty());
    EXPECT_THAT(env.log.messages(), IsEmpty());
}

// Glow 9 was shown last, so the first click ends 9 and leaves 5; the second click ends 5.
TEST(TrayDismiss, EndsTheNewestGlowFirstAndRemembersEach) {
    Env env;
    env.show_glow(5);
    env.show_glow(9);
    env.click("dismiss_current");
    // The dismissal runs as a task on the runtime, so the test polls until the dismissal has been
    // remembered.
    ASSERT_TRUE(eventually([&] { return env.remembered().size() == 1; }));
    EXPECT_EQ(env.active(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(env.remembered(), (std::vector<std::int64_t>{9}));
    env.click("dismiss_current");
    ASSERT_TRUE(eventually([&] { return env.remembered().size() == 2; }));
    EXPECT_THAT(env.active(), IsEmpty());
    EXPECT_EQ(env.remembered(), (std::vector<std::int64_t>{9, 5}));
    env.settle();
    EXPECT_THAT(env.log.messages(), IsEmpty());
}

TEST(TrayDismiss, AFailedDismissalIsOneWarningAndNotRemembered) {
    Env env;
    env.show_glow(5);
    // Dropping stats_daily makes the dismissal's database work fail, and the warning is expected
    // to name that table.
    ASSERT_TRUE(env.state->db.execute("DROP TABLE stats_daily"));
    env.click("dismiss_current");
    env.settle();
    EXPECT_THAT(env.active(), IsEmpty()) << "the glow goes all the same";
    EXPECT_THAT(env.remembered(), IsEmpty());
    const auto lines = env.log.messages();
    ASSERT_EQ(lines.size(), 1u);
    // messages() cuts each line at its first space, so the level keeps a leading space.
    EXPECT_THAT(lines[0], ::testing::StartsWith(" WARN tray dismiss failed: "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("stats_daily"));
}

// Undo is tried 9.9 s and 10.1 s after the dismissal on the hand-moved clock. The first brings
// firing 5 back and stamps undone_at; the second does neither.
TEST(TrayUndo, BringsBackTheGlowWithinTenSecondsOnly) {
    struct Case {
        std::chrono::milliseconds after;
        bool undone;
    };
    for (const Case& c : {Case{9'900ms, true}, Case{10'100ms, false}}) {
        Env env;
        env.show_glow(5);
        env.click("dismiss_current");
        ASSERT_TRUE(eventually([&] { return env.remembered().size() == 1; }));
        env.advance_steady(c.after);
        env.click("undo_last");
        env.settle();
        EXPECT_EQ(env.active(), c.undone ? std::vector<std::int64_t>{5} : std::vector<std::int64_t>{})
            << c.after.count();
        EXPECT_EQ(env.undone_at(5).has_value(), c.undone) << c.after.count();
        EXPECT_THAT(env.remembered(), IsEmpty()) << "taken, or discarded as too old";
        EXPECT_THAT(env.log.messages(), IsEmpty()) << c.after.count();
    }
}

// Both glows are dismissed, 9 first, then firing 5 is deleted. The first undo takes the latest
// dismissal, 5, and fails with one warning. The second undo then takes 9 and succeeds.
TEST(TrayUndo, AFailedUndoIsOneWarningAndTheNextUndoTakesTheOlderDismissal) {
    Env env;
    env.show_glow(5);
    env.show_glow(9);
    env.click("dismiss_current");
    ASSERT_TRUE(eventually([&] { return env.remembered().size() == 1; }));
    env.click("dismiss_current");
    ASSERT_TRUE(eventually([&] { return env.remembered().size() == 2; }));
    ASSERT_TRUE(env.state->db.execute("DELETE FROM firings WHERE id = 5"));

    tray::tray_undo(env.rt, env.app, *env.state);  // the body of the task "Undo last dismiss" spawns
    // tray_undo runs on the test thread here, so its warning is already logged when it returns.
    EXPECT_EQ(env.log.messages(),
              (std::vector<std::string>{" WARN tray undo failed: firing 5 not found"}));
    tray::tray_undo(env.rt, env.app, *env.state);
    EXPECT_EQ(env.active(), (std::vector<std::int64_t>{9}));
    EXPECT_TRUE(env.undone_at(9).has_value());
    // Still one line: the successful undo logs nothing.
    EXPECT_EQ(env.log.messages().size(), 1u);
}

// ---- the icon ----

TEST(TrayIcon, OnlyAReleasedLeftClickShowsTheSettingsWindow) {
    using Kind = TrayIconEvent::Kind;
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    // Only a Click with the left button in the Up state shows the window. A press, other buttons,
    // double clicks and hover events do nothing.
    const Case cases[] = {
        {{Kind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {{Kind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {{Kind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {{Kind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {{Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Move, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
    };
    const std::vector<std::string> shown = {"show settings", "focus settings", "unminimize settings"};
    for (const auto& c : cases) {
        // A bare shell per case, because on_tray_icon_event needs no state, database or runtime.
        Shell app;
        tray::on_tray_icon_event(app, c.event);
        EXPECT_EQ(app.requests, c.shows ? shown : std::vector<std::string>{})
            << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
            << static_cast<int>(c.event.state);
    }
}

TEST(TrayIcon, AMissingSettingsWindowIsOneWarning) {
    testing::LogCapture log{kTrayLines};
    Shell app;
    // With the shell's labels cleared, show_settings_window finds no settings window and logs one
    // warning instead of making requests.
    app.labels.clear();
    show_settings_window(app, ShowFrom::Tray);
    EXPECT_THAT(app.requests, IsEmpty());
    EXPECT_THAT(log.messages(), ElementsAre(" WARN settings window missing"));
}

TEST(TrayIcon, DefaultIconIsTheImageGivenOrOneTransparentPixel) {
    // A given image is returned unchanged; without one the icon is a single pixel with all four
    // channels zero.
    const shell::TrayImage given{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(tray::default_tray_icon(given), given);
    EXPECT_EQ(tray::default_tray_icon(std::nullopt), (shell::TrayImage{1, 1, {0, 0, 0, 0}}));
}

// ---- the installation ----

// Keeps what it is given, or refuses.
class RecordingTray : public shell::Tray {
public:
    // When set, install fails with this text and records nothing.
    std::optional<std::string> refuse;
    std::optional<shell::TrayIconSpec> spec;
    Result<void> install(shell::TrayIconSpec s) override {
        if (refuse) return fail(*refuse);
        spec = std::move(s);
        return {};
    }
};

TEST(TrayInstall, HandsTheTrayTheWindowIconTheMenuAndTheHandlers) {
    Env env;
    RecordingTray tray;
    ASSERT_TRUE(tray::install_tray(tray, env.app, env.rt, env.state));
    ASSERT_TRUE(tray.spec);
    const shell::TrayIconSpec& spec = *tray.spec;
    EXPECT_EQ(spec.id, "vorlix-tray");
    EXPECT_EQ(spec.tooltip, "Vorlix");
    const auto window_icon = shell::default_window_icon_rgba();
    // The tray icon is the 32 by 32 window icon, with its RGBA bytes copied into a TrayImage.
    EXPECT_EQ(spec.icon, (shell::TrayImage{32, 32, {window_icon.begin(), window_icon.end()}}));
    // Nine entries, with the separators at positions 1, 4 and 7.
    ASSERT_EQ(spec.menu.size(), 9u);
    // The three separators are one entry.
    EXPECT_EQ(spec.menu[1]->kind, shell::MenuEntry::Kind::Separator);
    EXPECT_EQ(spec.menu[1], spec.menu[4]);
    EXPECT_EQ(spec.menu[1], spec.menu[7]);

    // The handlers in the spec reach the same state: a pause goes to the scheduler channel, and a
    // left click shows the settings window.
    spec.on_menu_event(shell::MenuEvent{"pause_all"});
    spec.on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
    EXPECT_EQ(env.signals(), (std::vector<SchedulerSignal>{scheduler::Pause{}}));
    EXPECT_EQ(env.app.requests, (std::vector<std::string>{"show settings", "focus settings", "unminimize settings"}));
}

TEST(TrayInstall, ReturnsTheTraysError) {
    Env env;
    RecordingTray tray;
    tray.refuse = "no tray here";
    const auto installed = tray::install_tray(tray, env.app, env.rt, env.state);
    ASSERT_FALSE(installed);
    // The tray's error text comes back unchanged, with nothing added to the chain.
    EXPECT_EQ(installed.error().chain(), "no tray here");
}

// ---- the window icon ----

TEST(WindowIcon, IsABellOnARoundedTileWithGlowingEdges) {
    const auto px = shell::default_window_icon_rgba();
    // 32 by 32 pixels of four bytes each, row by row: pixel (x, y) starts at byte (y*32 + x)*4, so
    // (1, 0) is bytes 4 to 7.
    ASSERT_EQ(px.size(), 32u * 32u * 4u);
    auto at = [&](int x, int y) { return px.subspan(static_cast<std::size_t>(y * 32 + x) * 4, 4); };
    // Rounded corners are see-through; inside the tile everything is opaque.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
    // Mid-edge points and the centre are fully opaque, so the rounding affects only the corners.
    for (auto [x, y] : {std::pair{16, 0}, {0, 16}, {16, 31}, {31, 16}, {16, 16}, {8, 8}})
        EXPECT_EQ(at(x, y)[3], 255) << x << "," << y;
    // Violet along every edge: blue over red over green.
    for (auto [x, y] : {std::pair{16, 1}, {1, 16}, {16, 30}, {30, 16}}) {
        const auto p = at(x, y);
        // In RGBA order, index 2 is blue and index 0 is red.
        EXPECT_GT(p[2], p[0]) << x << "," << y;
        EXPECT_GT(p[0], p[1]) << x << "," << y;
    }
    // The bell's body is white; the tile beside it is dark.
    for (auto [x, y] : {std::pair{16, 14}, {16, 19}, {12, 17}, {16, 22}})
        EXPECT_THAT(std::vector<int>(at(x, y).begin(), at(x, y).end()), ElementsAre(255, 255, 255, 255)) << x << "," << y;
    // The three colour channels together stay under 300, an average below 100 out of 255.
    const auto beside = at(10, 7);  // where the top and left glows have faded
    EXPECT_LT(beside[0] + beside[1] + beside[2], 3 * 100);
    // Symmetric about the vertical axis, as the design is.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(at(x, y)[c], at(31 - x, y)[c]) << x << "," << y << " channel " << c;
}

}  // namespace
}  // namespace vorlix
