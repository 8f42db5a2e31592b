// The web process that the shell's views share: one for every page, a crash that the shell
// recovers from under the same window labels, and the pages' console in the program's log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <dirent.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

const vorlix::shell::AssetTable& gui_test_pages();

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

int glow_count(const std::string& label) {
    auto r = eval(label, "return document.querySelectorAll('.glow').length;", 2s);
    return r ? std::atoi(r->c_str()) : -1;
}

// A spare is kept for each monitor.
std::size_t monitors() { return static_cast<std::size_t>(gdk_display_get_n_monitors(gdk_display_get_default())); }

class WebProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dispatcher().add<nlohmann::json>("web_process_echo", Runs::Task, {"value"},
                                         [](const CommandContext&, nlohmann::json v) -> CommandResult { return v.dump(); });
    }
    void SetUp() override {
        pool_ = glow_database(tmp_.path(), "edges, size_px, color, opacity, pulse, completion_effect, fade_out_ms",
                              "'[\"top\"]', 60, '#0000ff', 1.0, 0, 'none', 0");
        ASSERT_TRUE(pool_) << pool_.error().chain();
        ASSERT_TRUE(open_settings_window());
        app().keep_spares(overlay::overlay_spare_spec());
        // Spares loading together may both become ready between two looks.
        ASSERT_TRUE(app().run_until([] { return app().spare_count() == monitors(); }, 30s));
        ASSERT_TRUE(wait_loaded("settings"));
    }
    void TearDown() override {
        // One dismissal ends the newest glow.
        for (int i = 0; i < 4 && !state_->active.lock()->empty(); ++i)
            (void)on_worker(rt_, [&] { return overlay::dismiss(overlay::Context{rt_, app(), state_, *pool_}, std::nullopt, "tray"); });
        app().run_until([] {
            for (const auto& l : app().window_labels())
                if (l.starts_with("overlay-")) return false;
            return true;
        }, 10s);
        (void)app().close("settings");
        app().run_until([] { return false; }, 50ms);
    }

    // Fires the firing and returns its glow window's label.
    std::string glow(std::int64_t firing) {
        auto shown = on_worker(rt_, [&] { return overlay::spawn_for_firing(overlay::Context{rt_, app(), state_, *pool_}, firing, 1); });
        EXPECT_TRUE(shown) << shown.error().chain();
        auto active = state_->active.lock();
        return active->count(firing) ? active->at(firing).labels.at(0) : std::string();
    }

    Result<std::string> settings_command() {
        return eval("settings", "return await window.webkit.messageHandlers.vorlix.postMessage("
                                "JSON.stringify({cmd: 'web_process_echo', args: {value: 42}}));");
    }

    TempDir tmp_;
    Result<sql::Pool> pool_ = fail("not opened");
    runtime::Runtime rt_{2};
    std::shared_ptr<overlay::OverlayState> state_ = overlay::OverlayState::create();
};

TEST_F(WebProcess, TheSettingsPageTheSpareAndTheGlowsShareOne) {
    const std::string first = glow(1);
    ASSERT_TRUE(wait_loaded(first));
    // A glow that finds no spare (the one there was is taken) is a related view too.
    ASSERT_TRUE(pool_->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:01:00+00:00')"));
    const std::string second = glow(2);
    ASSERT_TRUE(wait_loaded(second));
    EXPECT_TRUE(app().run_until([&] { return glow_count(second) == 1; }, 10s));
    EXPECT_TRUE(app().run_until([] { return app().spare_count() == 1; }, 10s));
    EXPECT_EQ(web_processes().size(), 1u);
}

TEST_F(WebProcess, AKilledWebProcessIsRecovered) {
    LogCapture log("vorlix_shell=warn,off");
    const std::string label = glow(1);
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));

    const auto killed = web_processes();
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(kill(killed[0], SIGKILL), 0);
    ASSERT_TRUE(app().run_until([&] { return log.contains("the web process ended"); }, 10s));

    // The glow stays under its label (the core dismisses by label) and shows its page again,
    // in a new process that the other views share.
    EXPECT_TRUE(app().has_window(label));
    ASSERT_TRUE(wait_loaded(label));
    EXPECT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));
    ASSERT_TRUE(wait_loaded("settings"));
    EXPECT_EQ(settings_command().value_or(""), "\"42\"");
    EXPECT_TRUE(app().run_until([] { return app().spare_count() == 1; }, 10s));
    const auto now = web_processes();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], killed[0]);

    // Later glows build and show.
    ASSERT_TRUE(pool_->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:01:00+00:00')"));
    const std::string later = glow(2);
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(app().run_until([&] { return glow_count(later) == 1; }, 10s));
}

struct Renewing {
    explicit Renewing(std::size_t pages = 2) { app().renew_web_process_after(pages); }
    ~Renewing() { app().renew_web_process_after(0); }
};

void dismiss_latest(runtime::Runtime& rt, const std::shared_ptr<overlay::OverlayState>& state, sql::Pool& pool,
                    const char* method = "tray") {
    (void)on_worker(rt, [&] { return overlay::dismiss(overlay::Context{rt, app(), state, pool}, std::nullopt, method); });
}

// After enough glow pages the glows move to a fresh web process while no glow is shown. The
// settings page does not notice: shown, it stays where it was, in a process apart; hidden, it
// hands its page over and follows, and the old process ends. The next glow takes the spare
// loaded in the fresh process ahead.
TEST_F(WebProcess, AfterEnoughPagesTheGlowsMoveToAFreshProcessAndTheHiddenSettingsPageFollows) {
    Renewing renewing;
    const auto old = web_processes();
    ASSERT_EQ(old.size(), 1u);
    ASSERT_TRUE(eval("settings", "window.__left = 'as it was'; return true;"));
    const std::string label = glow(1);
    ASSERT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));
    EXPECT_FALSE(app().run_until([&] { return web_processes() != old; }, 6s)) << "renewed while a glow was shown";
    ASSERT_TRUE(app().show("settings"));
    dismiss_latest(rt_, state_, *pool_);
    ASSERT_TRUE(app().run_until([&] { return !app().has_window(label); }, 10s));

    // Shown, the page stays as it is, in the old process; the glows have a fresh one.
    std::vector<pid_t> now;
    ASSERT_TRUE(app().run_until([&] {
        now = web_processes();
        return now.size() == 2 && std::ranges::count(now, old[0]) == 1;
    }, 20s)) << "no fresh process for the glows";
    EXPECT_EQ(eval("settings", "return window.__left;").value_or(""), "\"as it was\"") << "the shown page was reloaded";
    EXPECT_EQ(settings_command().value_or(""), "\"42\"");

    // Hidden (and once its undo offer is over), it follows: one process again.
    ASSERT_TRUE(app().hide("settings"));
    ASSERT_TRUE(app().run_until([&] {
        const auto after = web_processes();
        return after.size() == 1 && after[0] != old[0];
    }, 30s)) << "the hidden page stayed in the old process";
    const auto fresh = web_processes();
    ASSERT_TRUE(wait_loaded("settings"));
    EXPECT_EQ(eval("settings", "return window.__left ?? 'new page';").value_or(""), "\"new page\"");
    EXPECT_EQ(settings_command().value_or(""), "\"42\"");
    ASSERT_EQ(app().spare_count(), 1u);
    ASSERT_TRUE(pool_->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:01:00+00:00')"));
    const std::string next = glow(2);
    EXPECT_EQ(app().spare_count(), 0u) << "the next glow did not take the fresh spare";
    EXPECT_TRUE(app().run_until([&] { return glow_count(next) == 1; }, 10s));
    EXPECT_EQ(web_processes(), fresh);
}

// A settings window open with no glow costs no second web process: only a glow shown beside
// it sends the glows to a process of their own.
TEST_F(WebProcess, ASettingsWindowShownWithNoGlowKeepsOneWebProcess) {
    Renewing renewing(1000);  // not for the pages made
    const auto old = web_processes();
    ASSERT_EQ(old.size(), 1u);
    ASSERT_TRUE(app().show("settings"));
    EXPECT_FALSE(app().run_until([&] { return web_processes() != old; }, 6s)) << "a process started for no glow";
    const std::string label = glow(1);
    ASSERT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));
    dismiss_latest(rt_, state_, *pool_);
    ASSERT_TRUE(app().run_until([&] { return !app().has_window(label); }, 10s));
    EXPECT_TRUE(app().run_until([&] { return web_processes().size() == 2; }, 20s))
        << "the glows stayed beside the shown page";
    ASSERT_TRUE(app().hide("settings"));
}

// One spare per monitor, before a renewal and after it: the next glow on either monitor takes
// a loaded page. Xvfb's screen is one monitor; the gui_two_monitors run has two.
TEST_F(WebProcess, ARenewalKeepsASpareForEachMonitor) {
    if (monitors() != 2) GTEST_SKIP() << "needs a display with two monitors";
    Renewing renewing;
    const std::string label = glow(1);
    ASSERT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));
    dismiss_latest(rt_, state_, *pool_, "timeout");
    ASSERT_TRUE(app().run_until([&] { return !app().has_window(label); }, 10s));
    const auto old = web_processes();
    ASSERT_TRUE(app().run_until([&] {
        const auto now = web_processes();
        return now.size() == 1 && now != old;
    }, 20s)) << "no renewal";
    EXPECT_EQ(app().spare_count(), 2u) << "the renewal left fewer spares than monitors";
    EXPECT_FALSE(app().run_until([] { return app().spare_count() != 2; }, 3s));
}

// WebKit hands a new web process a socket on which it sends back its pid (the last argument
// names it), and ends the whole program with "readPIDFromPeer: Unexpected short read from PID
// socket" when the process dies before it has: that moment is out of the program's reach. From
// the instant after, the renewal's new process killed leaves the program running, the renewal
// gets its fresh process in the end, and the next glow shows.
bool told_its_pid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg, last;
    while (std::getline(in, arg, '\0')) last = arg;
    return !last.empty() && !std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" + last);
}

TEST_F(WebProcess, ARenewalsNewProcessKilledAsItAppearsLeavesTheProgramRunning) {
    Renewing renewing;
    // Kills the first web process that appears once armed, as soon as it has told its pid.
    struct Killer {
        std::atomic<bool> armed{false}, stop{false};
        std::atomic<pid_t> killed{0};
        std::vector<pid_t> known;
        std::mutex mutex;
        std::thread thread{[this] {
            pid_t target = 0;
            while (!stop) {
                if (armed) {
                    std::lock_guard lock(mutex);
                    for (pid_t pid : web_processes())
                        if (std::ranges::find(known, pid) == known.end()) {
                            known.push_back(pid);
                            target = pid;
                        }
                    if (target != 0 && told_its_pid(target) && armed.exchange(false)) {
                        kill(target, SIGKILL);
                        killed = target;
                        target = 0;
                    }
                }
                std::this_thread::sleep_for(100us);
            }
        }};
        ~Killer() {
            stop = true;
            thread.join();
        }
    } killer;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        {
            std::lock_guard lock(killer.mutex);
            killer.known = web_processes();
        }
        const auto before = killer.known;
        killer.killed = 0;
        // Two glows at once: the second finds no spare, so each round makes the pages a renewal waits for.
        std::vector<std::string> labels;
        for (int id : {2 * round + 10, 2 * round + 11}) {
            ASSERT_TRUE(pool_->execute(fmt::format("INSERT INTO firings (id, reminder_id, fired_at) VALUES ({}, 1, "
                                                   "'2026-12-15T10:01:00+00:00')", id)));
            labels.push_back(glow(id));
        }
        for (const auto& label : labels) ASSERT_TRUE(app().run_until([&] { return glow_count(label) == 1; }, 10s));
        killer.armed = true;
        // As their timeouts do: no undo offer holds the settings page back.
        for (std::size_t i = 0; i < labels.size(); ++i) dismiss_latest(rt_, state_, *pool_, "timeout");
        ASSERT_TRUE(app().run_until([&] { return killer.killed != 0; }, 20s)) << "no web process started";
        // The renewal tries again: a fresh process takes the place of the old one, which ends
        // once the settings page has followed.
        ASSERT_TRUE(app().run_until([&] {
            const auto now = web_processes();
            return now.size() == 1 && now[0] != killer.killed && std::ranges::find(before, now[0]) == before.end();
        }, 30s)) << "no fresh process after the killed one";
        ASSERT_TRUE(app().run_until([] { return app().spare_count() == 1; }, 15s));
    }
    ASSERT_TRUE(pool_->execute("INSERT INTO firings (id, reminder_id, fired_at) VALUES (99, 1, '2026-12-15T10:01:00+00:00')"));
    const std::string next = glow(99);
    EXPECT_TRUE(app().run_until([&] { return glow_count(next) == 1; }, 10s));
    EXPECT_EQ(settings_command().value_or(""), "\"42\"");
}

// WebKit gives each view a hidden text view of its own (for the toolkit's key bindings) that no
// container lists: a closed window leaves none of them behind.
TEST(WebView, AClosedWindowLeavesNoHiddenChildOfItsViewBehind) {
    // The hidden text views made meanwhile, by the view they were given to: other views (a
    // spare made again in the background) may get theirs meanwhile and are not counted.
    static struct Seen {
        std::array<const void*, 16> view{};
        std::array<bool, 16> gone{};
        std::size_t made = 0;
    } seen;
    seen = {};
    const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        parent_set, 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
            auto* child = GTK_WIDGET(g_value_get_object(&params[0]));
            GtkWidget* parent = gtk_widget_get_parent(child);
            if (parent != nullptr && GTK_IS_TEXT_VIEW(child) && WEBKIT_IS_WEB_VIEW(parent) && seen.made < seen.view.size()) {
                seen.view[seen.made] = parent;
                g_object_weak_ref(G_OBJECT(child), [](gpointer index, GObject*) { seen.gone[GPOINTER_TO_SIZE(index)] = true; },
                                  GSIZE_TO_POINTER(seen.made));
                ++seen.made;
            }
            return TRUE;
        },
        nullptr, nullptr);
    serve_assets(&gui_test_pages());
    std::vector<std::size_t> ours;
    for (const char* label : {"first", "second"}) {
        config::WindowConfig w;
        w.label = label;
        w.url = "/harness/";
        w.title = label;
        // Only those made since the last window: a view freed may leave its address to the next.
        const std::size_t from = seen.made;
        ASSERT_TRUE(app().create_window(w));
        ASSERT_TRUE(wait_loaded(label));
        const void* view = app().web_view(label);
        for (std::size_t i = from; i < seen.made; ++i)
            if (seen.view[i] == view) ours.push_back(i);
        ASSERT_TRUE(app().close(label));
    }
    g_signal_remove_emission_hook(parent_set, hook);
    EXPECT_EQ(ours.size(), 2u) << "each window's view gets one hidden text view";
    const auto released = [&] { return std::ranges::count_if(ours, [](std::size_t i) { return seen.gone[i]; }); };
    EXPECT_TRUE(app().run_until([&] { return released() == static_cast<long>(ours.size()); }, 5s))
        << released() << " of " << ours.size() << " hidden text views were released";
}

TEST(WebView, APagesConsoleErrorsAndRefusalsReachTheLog) {
    LogCapture log("webview=debug,off");
    serve_assets(&gui_test_pages());
    config::WindowConfig w;
    w.label = "noisy";
    w.url = "/noisy/";
    w.title = "noisy";
    ASSERT_TRUE(app().create_window(w));
    ASSERT_TRUE(wait_loaded("noisy"));
    const auto seen = [&](std::string_view text) {
        return app().run_until([&] { return log.contains(text); }, 10s);
    };
    // Only the webview target passes the filter.
    EXPECT_TRUE(seen(" INFO /noisy/ (noisy): noisy page says {\"hello\":1}"));
    EXPECT_TRUE(seen("ERROR /noisy/ (noisy): Error: the page broke"));
    EXPECT_TRUE(seen(" WARN /noisy/ (noisy): refused by the security policy (script-src-elem): inline"));
    EXPECT_TRUE(seen("ERROR /noisy/ (noisy): uncaught TypeError: nobody caught this"));

    // A flood passes a burst; what is left out is counted, not written.
    const auto before = log.lines().size();
    ASSERT_TRUE(eval("noisy", "for (let i = 0; i < 200; i++) console.log('flood', i); return true;"));
    app().run_until([] { return false; }, 1000ms);
    ASSERT_TRUE(eval("noisy", "console.warn('after the flood'); return true;"));
    EXPECT_TRUE(seen("after the flood"));
    EXPECT_TRUE(log.contains("console lines left out"));
    EXPECT_LT(log.lines().size() - before, 30u);
    (void)app().close("noisy");
}

}  // namespace
}  // namespace vorlix::testing
