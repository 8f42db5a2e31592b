// The global dismiss shortcut on a real X server: chords grabbed by the service and pressed
// through XTest, first the service alone, then the whole path from the stored setting to
// the dismissal, with a real database and a recording shell for the glow windows.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dismiss.hpp"
#include "commands/shortcut.hpp"
#include "db.hpp"
#include "dispatcher.hpp"
#include "fake_shell.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "shell/global_shortcut.hpp"
#include "shortcuts.hpp"
#include "support.hpp"

// Last: Xlib's macros (None, Bool, …) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "linux_x_error.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using shell::ShortcutState;

// Long enough for a key event that should have no effect to have shown one.
constexpr auto kSettle = 250ms;

// Key presses as the X server sees real ones, through XTest on a connection of the test's.
// The library is loaded at run time, so the test executable needs no link to it.
class Keyboard {
public:
    // Opens a display connection of its own and loads XTest at run time. Either step may fail, and
    // ready() reports that instead of letting send crash.
    Keyboard() : display_(XOpenDisplay(nullptr)), xtst_(dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
        // fake_ stays null when the library or its symbol is missing.
        if (xtst_ != nullptr) fake_ = reinterpret_cast<FakeKey>(dlsym(xtst_, "XTestFakeKeyEvent"));
    }
    ~Keyboard() {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (xtst_ != nullptr) dlclose(xtst_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool ready() const { return display_ != nullptr && fake_ != nullptr; }
    Display* display() const { return display_; }

    void down(KeySym key) { send(key, true); }
    void up(KeySym key) { send(key, false); }
    // Presses the keys in order and releases them in reverse.
    void chord(std::initializer_list<KeySym> keys) {
        for (KeySym k : keys) down(k);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) up(*it);
    }
    void tap(KeySym key) { chord({key}); }
    // Reads the core keyboard's locked modifiers through XKB. The value is non-zero while Num Lock
    // or Caps Lock is on.
    unsigned locked_modifiers() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

private:
    using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);
    void send(KeySym key, bool press) {
        // XSync waits until the server has processed the fake event, so the event is under way
        // before the caller starts waiting for its effect.
        fake_(display_, XKeysymToKeycode(display_, key), press ? True : False, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    void* xtst_;
    FakeKey fake_ = nullptr;
};

// What a service handler was told, in order.
class Recorder {
public:
    // The tag and the event's state become one string, for example "d pressed". The lock and
    // notify let after() wait on another thread for the entries this handler appends.
    shell::GlobalShortcut::Handler handler(std::string tag) {
        return [this, tag](const shell::Accelerator&, shell::ShortcutEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(tag + (e.state == ShortcutState::Pressed ? " pressed" : " released"));
            changed_.notify_all();
        };
    }
    // Waits for `n` events, then a little more to catch any extra one.
    std::vector<std::string> after(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Waits up to 5 s for the expected count. A timeout is not an error here; the caller's
        // comparison shows what arrived.
        changed_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
        // After the expected events arrive, waits kSettle longer, and returns early only if an
        // extra one appears. With n of 0, this is just a kSettle wait, and an empty result means
        // nothing fired.
        changed_.wait_for(lock, kSettle, [&] { return events_.size() > n; });
        // Takes the events and leaves the list empty, so each after() sees only the events since
        // the previous call.
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// On a parse failure, records a test failure and returns a default Accelerator, so the test can go
// on to report more.
shell::Accelerator chord(std::string_view text) {
    auto parsed = shell::parse_accelerator(text);
    EXPECT_TRUE(parsed) << parsed.error().chain();
    return parsed ? *parsed : shell::Accelerator{};
}

class ShortcutService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keys.ready()) << "no X display or no libXtst.so.6"; }

    Keyboard keys;
    Recorder seen;
    // Declared after seen, so the service is destroyed first and no handler that refers to seen
    // can outlive it.
    shell::GlobalShortcut service;
};

TEST_F(ShortcutService, APressAndItsReleaseEachReachTheHandlerOnce) {
    ASSERT_TRUE(service.register_shortcut(chord("CommandOrControl+Shift+D"), seen.handler("d")));
    keys.down(XK_Control_L);
    keys.down(XK_Shift_L);
    keys.down(XK_d);
    EXPECT_EQ(seen.after(1), (std::vector<std::string>{"d pressed"}));
    // The modifiers go up first and reach the grab too: only the key's own release counts.
    keys.up(XK_Shift_L);
    keys.up(XK_Control_L);
    keys.up(XK_d);
    EXPECT_EQ(seen.after(1), (std::vector<std::string>{"d released"}));
    // The chord's key alone, or with other modifiers, is not the chord.
    keys.tap(XK_d);
    keys.chord({XK_Control_L, XK_d});
    keys.chord({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_d});
    EXPECT_TRUE(seen.after(0).empty());
}

// The chord must match while each lock modifier, and both together, are on. Tapping each lock key
// again turns it off, so the next round starts with no locks.
TEST_F(ShortcutService, TheChordStillWorksWithNumLockAndCapsLockOn) {
    ASSERT_TRUE(service.register_shortcut(chord("Ctrl+Shift+D"), seen.handler("d")));
    const std::vector<std::vector<KeySym>> locks = {{XK_Num_Lock}, {XK_Caps_Lock}, {XK_Num_Lock, XK_Caps_Lock}};
    for (const auto& lock : locks) {
        for (KeySym k : lock) keys.tap(k);
        EXPECT_NE(keys.locked_modifiers(), 0u);
        keys.chord({XK_Control_L, XK_Shift_L, XK_d});
        EXPECT_EQ(seen.after(2), (std::vector<std::string>{"d pressed", "d released"})) << lock.size();
        for (KeySym k : lock) keys.tap(k);
        EXPECT_EQ(keys.locked_modifiers(), 0u);
    }
}

TEST_F(ShortcutService, AChordAnotherProgramHoldsCannotBeRegistered) {
    // The test's own connection stands in for another X client by grabbing Ctrl+Shift+D on the
    // root window first.
    Display* other = keys.display();
    const Window root = DefaultRootWindow(other);
    const KeyCode d = XKeysymToKeycode(other, XK_d);
    XGrabKey(other, d, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    // The refusal does not depend on whose X error handler is in place: GTK and WebKit put
    // their own in while they trap errors, on any thread, and it ignores other connections.
    install_x_error_handler();  // as at start-up: the program's handler was there first
    // A do-nothing error handler is installed over the program's own handler while registering.
    // The refusal must still be detected, then the previous handler is restored.
    const auto before = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const auto refused = service.register_shortcut(chord("CommandOrControl+Shift+D"), seen.handler("d"));
    XSetErrorHandler(before);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), R"(shortcut "CommandOrControl+Shift+D" is already taken by another program)");

    // Nothing of the failed attempt is left behind: once the chord is free it registers.
    XUngrabKey(other, d, ControlMask | ShiftMask, root);
    XSync(other, False);
    // With the foreign grab released, the same chord registers and fires, so the failed attempt
    // left no partial grab behind.
    ASSERT_TRUE(service.register_shortcut(chord("CommandOrControl+Shift+D"), seen.handler("d")));
    keys.chord({XK_Control_L, XK_Shift_L, XK_d});
    EXPECT_EQ(seen.after(2), (std::vector<std::string>{"d pressed", "d released"}));
}

// A second registration of the same chord, written in other case, replaces the old handler, so
// only new reports. unregister_all then silences both chords.
TEST_F(ShortcutService, RegisteringAgainReplacesTheHandlerAndUnregisteringSilencesEveryChord) {
    ASSERT_TRUE(service.register_shortcut(chord("Ctrl+Shift+D"), seen.handler("old")));
    ASSERT_TRUE(service.register_shortcut(chord("control+shift+d"), seen.handler("new")));
    ASSERT_TRUE(service.register_shortcut(chord("Ctrl+Alt+K"), seen.handler("k")));
    keys.chord({XK_Control_L, XK_Shift_L, XK_d});
    keys.chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_EQ(seen.after(4), (std::vector<std::string>{"new pressed", "new released", "k pressed", "k released"}));

    ASSERT_TRUE(service.unregister_all());
    keys.chord({XK_Control_L, XK_Shift_L, XK_d});
    keys.chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_TRUE(seen.after(0).empty());
}

// --- The dismiss shortcut from the stored setting to the dismissal ---

const shell::Monitor kMonitor{"DP-1", 1280, 1024, 0, 0, shell::WorkArea{0, 0, 1280, 1024}, 1.0};

// Runs the whole dismiss path: a real database in a temporary directory, an AppState in the fake
// shell's state slot, and the shortcut commands on a dispatcher. The destructor shuts the runtime
// and stops the service before the members are destroyed, so no task or key event uses the state
// after it is gone.
class ShortcutFlow : public ::testing::Test {
protected:
    ShortcutFlow() {
        app.primary_answer = std::optional<shell::Monitor>{kMonitor};
        app.all = std::vector<shell::Monitor>{kMonitor};
        auto opened = db::init_db(dir.path());
        if (!opened) {
            ADD_FAILURE() << opened.error().chain();
            // Without a pool, nothing in the fixture can run, so the process ends right after
            // recording why.
            std::abort();
        }
        pool = std::move(*opened);
        state = std::make_shared<const AppState>(AppState{*pool, overlay::OverlayState::create(),
                                                          scheduler::signal_channel().first,
                                                          std::make_shared<overlay::RecentDismissals>()});
        app.state_slot().set(state);
        // Registers the pause and resume commands that call() reaches through the dispatcher.
        commands::register_shortcut_commands(dispatcher, rt, app, service);
    }
    ~ShortcutFlow() override {
        rt.shutdown();
        service.stop();
    }
    void SetUp() override { ASSERT_TRUE(keys.ready()) << "no X display or no libXtst.so.6"; }

    // A reminder of its own, fired as `firing_id` and on screen.
    void show_glow(std::int64_t firing_id) {
        // Inserts a reminder, then a firing with the given id tied to that reminder through
        // last_insert_rowid, and then shows its overlay. Each call adds a fresh reminder.
        ASSERT_TRUE(pool->execute(
            "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
            "VALUES ('Stretch', '* * * * *', 1, 't', 't')"));
        ASSERT_TRUE(pool->execute(
            "INSERT INTO firings (id, reminder_id, fired_at) VALUES (?1, last_insert_rowid(), '2030-01-02T09:00:00+00:00')",
            {sql::bind(firing_id)}));
        auto reminder = firing_reminder(firing_id);
        auto shown = overlay::spawn_for_firing(overlay::Context{rt, app, state->overlay, *pool}, firing_id, reminder);
        ASSERT_TRUE(shown) << shown.error().chain();
    }
    // Returns 0 when the firing does not exist.
    std::int64_t firing_reminder(std::int64_t firing_id) const {
        auto conn = pool->acquire();
        auto id = (*conn)->fetch_one<std::int64_t>("SELECT reminder_id FROM firings WHERE id = ?1",
                                                   {sql::bind(firing_id)}, [](const sql::Row& r) { return r.first_i64(); });
        return id.value_or(0);
    }
    // Returns nullopt both when the firing was not dismissed and when the row is missing.
    std::optional<std::string> method(std::int64_t firing_id) const {
        auto conn = pool->acquire();
        auto m = (*conn)->fetch_one<std::optional<std::string>>(
            "SELECT dismissal_method FROM firings WHERE id = ?1", {sql::bind(firing_id)},
            [](const sql::Row& r) { return r.get_opt_text("dismissal_method"); });
        return m.value_or(std::nullopt);
    }
    std::vector<std::int64_t> active_ids() const {
        std::vector<std::int64_t> ids;
        // Copies the ids of the active overlays under the map's lock and sorts them, so
        // comparisons do not depend on map order.
        for (const auto& [id, record] : *state->overlay->active.lock()) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // nullopt deletes the setting, so the default chord applies on the next registration.
    void store(std::optional<std::string> value) {
        if (value) {
            ASSERT_TRUE(pool->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('global_shortcut_dismiss', ?1)",
                                      {sql::bind(*value)}));
        } else {
            ASSERT_TRUE(pool->execute("DELETE FROM settings WHERE key = 'global_shortcut_dismiss'"));
        }
    }
    Answer call(std::string name) { return call_command(dispatcher, std::move(name)); }
    void press_default() { keys.chord({XK_Control_L, XK_Shift_L, XK_d}); }
    // True when the glow was dismissed by the shortcut.
    bool ended_by_shortcut(std::int64_t firing_id) const {
        // Polls, because the dismissal is recorded asynchronously after the key event.
        return eventually([&] { return method(firing_id) == "shortcut"; });
    }
    // Nothing moves any more: no key event or task is still on its way.
    void settle() { std::this_thread::sleep_for(kSettle); }

    Keyboard keys;
    TempDir dir;
    // Filtered so that messages() holds just the shortcut lines the tests compare.
    LogCapture log{"off,vorlix_lib=info,vorlix_lib::overlay=off"};
    std::optional<sql::Pool> pool;
    FakeShell app;
    std::shared_ptr<const AppState> state;
    shell::GlobalShortcut service;
    runtime::Runtime rt{2};
    // Shares the fake shell's state slot, so commands see the AppState the constructor stored.
    Dispatcher dispatcher{rt, app.state_slot()};
};

// Of two glows, the chord ends only the newest, 6. The dismissal is recorded while the keys are
// still held, then the undo brings 6 back beside 5.
TEST_F(ShortcutFlow, TheChordEndsTheNewestGlowOnceAndAnUndoBringsItBack) {
    show_glow(5);
    show_glow(6);
    register_shortcut_task(rt, app, service, state);
    keys.down(XK_Control_L);
    keys.down(XK_Shift_L);
    keys.down(XK_d);
    ASSERT_TRUE(ended_by_shortcut(6));
    keys.up(XK_d);
    keys.up(XK_Shift_L);
    keys.up(XK_Control_L);
    settle();
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5}));
    EXPECT_FALSE(method(5));
    // Exactly one dismissal is remembered, with both its firing and its reminder, which is what
    // the undo needs.
    const auto remembered = state->recent_dismissals->entries();
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].firing_id, 6);
    EXPECT_EQ(remembered[0].reminder_id, firing_reminder(6));
    const auto undone = overlay::undo_latest(overlay::context_of(rt, app, *state), *state->recent_dismissals);
    ASSERT_TRUE(undone) << undone.error().chain();
    EXPECT_TRUE(*undone);
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" INFO registered dismiss shortcut: CommandOrControl+Shift+D"}));
}

// With no glow on screen, the chord emits nothing and remembers nothing. The log holds only the
// registration line.
TEST_F(ShortcutFlow, WithNoGlowTheChordDoesNothingAndLogsNothing) {
    register_shortcut_task(rt, app, service, state);
    press_default();
    settle();
    EXPECT_TRUE(app.emitted_now().empty());
    EXPECT_TRUE(state->recent_dismissals->entries().empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" INFO registered dismiss shortcut: CommandOrControl+Shift+D"}));
}

TEST_F(ShortcutFlow, PausedTheChordDoesNothingUntilResumed) {
    show_glow(5);
    register_shortcut_task(rt, app, service, state);
    // Pausing unregisters the chord, logged as recording mode. The press below then leaves glow 5
    // on screen until resume registers the chord again.
    EXPECT_EQ(call("pause_dismiss_shortcut"), kNull);
    press_default();
    settle();
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5}));

    EXPECT_EQ(call("resume_dismiss_shortcut"), kNull);
    press_default();
    EXPECT_TRUE(ended_by_shortcut(5));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" INFO registered dismiss shortcut: CommandOrControl+Shift+D",
                                                        " INFO unregistered dismiss shortcut (recording mode)",
                                                        " INFO registered dismiss shortcut: CommandOrControl+Shift+D"}));
}

// No stored value gives the default chord. Surrounding quotes are stripped, including doubled
// ones, so "Shift+Alt+F5" in doubled quotes registers as Shift+Alt+F5.
TEST_F(ShortcutFlow, TheStoredChordIsRegisteredWithItsQuotesStripped) {
    struct Case {
        std::optional<std::string> stored;
        std::string registered;
        std::vector<KeySym> keys;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "CommandOrControl+Shift+D", {XK_Control_L, XK_Shift_L, XK_d}},
        {R"("CommandOrControl+Shift+D")", "CommandOrControl+Shift+D", {XK_Control_L, XK_Shift_L, XK_d}},
        {"Ctrl+Alt+K", "Ctrl+Alt+K", {XK_Control_L, XK_Alt_L, XK_k}},
        {R"(""Shift+Alt+F5"")", "Shift+Alt+F5", {XK_Shift_L, XK_Alt_L, XK_F5}},
    };
    // Firing ids start at 11, so each case dismisses a glow of its own.
    std::int64_t firing = 10;
    for (const auto& c : cases) {
        show_glow(++firing);
        store(c.stored);
        ASSERT_EQ(call("resume_dismiss_shortcut"), kNull) << c.registered;
        EXPECT_EQ(log.messages().back(), " INFO registered dismiss shortcut: " + c.registered);
        for (KeySym k : c.keys) keys.down(k);
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) keys.up(*it);
        EXPECT_TRUE(ended_by_shortcut(firing)) << c.registered;
    }
}

// A chord that does not parse at start-up leaves no registration at all. The default chord does
// nothing, and the log holds one error line.
TEST_F(ShortcutFlow, AnUnparsableChordAtStartUpIsOneErrorLineAndNoShortcut) {
    show_glow(5);
    store(R"("Ctrl+Shift+Foo")");
    register_shortcut_task(rt, app, service, state);
    press_default();
    settle();
    EXPECT_EQ(active_ids(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  R"(ERROR shortcut register failed: invalid accelerator "Ctrl+Shift+Foo": unknown key "Foo")"}));
}

TEST_F(ShortcutFlow, AFailedResumeAnswersTheOutermostMessage) {
    struct Case {
        std::string what;
        std::string stored;
        bool paused;                // pause_dismiss_shortcut came first, as the page records
        std::string message;
        bool old_chord_still_works; // a chord that does not parse leaves the old registration
    };
    const std::vector<Case> cases = {
        {"unparsable after a pause", "\"Ctrl+Shift+Foo\"", true,
         R"(invalid accelerator "Ctrl+Shift+Foo": unknown key "Foo")", false},
        {"unparsable without a pause", "\"Ctrl+Shift+Foo\"", false,
         R"(invalid accelerator "Ctrl+Shift+Foo": unknown key "Foo")", true},
        {"held by another program", "\"Ctrl+Alt+K\"", false,
         R"(shortcut "Ctrl+Alt+K" is already taken by another program)", false},
    };
    Display* other = keys.display();
    const Window root = DefaultRootWindow(other);
    const KeyCode k = XKeysymToKeycode(other, XK_k);
    // The test's connection holds Ctrl+Alt+K, where Mod1 is Alt, for every case, so registering
    // that chord is refused as taken.
    XGrabKey(other, k, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    std::int64_t firing = 20;
    for (const auto& c : cases) {
        show_glow(++firing);
        // Each case starts from a registered default chord, so what remains after the failing
        // resume is visible.
        store(std::nullopt);
        ASSERT_EQ(call("resume_dismiss_shortcut"), kNull) << c.what;
        if (c.paused) {
            ASSERT_EQ(call("pause_dismiss_shortcut"), kNull) << c.what;
        }
        store(c.stored);
        const Answer answer = call("resume_dismiss_shortcut");
        EXPECT_FALSE(answer.resolved) << c.what;
        EXPECT_EQ(nlohmann::json::parse(answer.json), (nlohmann::json{{"kind", "error"}, {"message", c.message}}))
            << c.what;
        press_default();
        // A chord that fails to parse without a pause keeps the default registration, so the
        // default chord still dismisses. After a pause, or when the new chord is taken, no
        // registration is left.
        if (c.old_chord_still_works) {
            EXPECT_TRUE(ended_by_shortcut(firing)) << c.what;
        } else {
            settle();
            EXPECT_FALSE(method(firing)) << c.what;
            // Dismissed from the tray, so the next case's newest glow is its own.
            ASSERT_TRUE(overlay::dismiss(overlay::Context{rt, app, state->overlay, *pool}, firing, "tray"));  // clear the stage
        }
    }
    XUngrabKey(other, k, ControlMask | Mod1Mask, root);
    XSync(other, False);
}

TEST_F(ShortcutFlow, BeforeTheStateIsStoredTheResumeCommandFails) {
    FakeShell bare;
    // A shell with no AppState in its slot makes resume fail with this error.
    EXPECT_EQ(commands::resume_dismiss_shortcut(rt, bare, service, CommandContext{}).error(),
              (CommandError{"error", "AppState missing"}));
}

}  // namespace
}  // namespace vorlix::testing
