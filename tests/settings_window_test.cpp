// The settings window's handlers and the X error handler, against a recording shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db.hpp"
#include "fake_shell.hpp"
#include "lib.hpp"
#include "settings_window.hpp"
#include "linux_x_error.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::FakeShell;
using testing::LogCapture;

TEST(SettingsWindow, ShowRaisesItInOrderEvenWhenARequestFails) {
    // Show always issues show, unminimize and focus in that order; a failing request does not stop
    // the later ones.
    for (bool failing : {false, true}) {
        FakeShell shell;
        shell.fail_requests = failing;
        show_settings_window(shell);
        EXPECT_EQ(shell.requests_now(), (std::vector<std::string>{"show settings", "unminimize settings", "focus settings"}))
            << (failing ? "failing" : "working");
    }
}

TEST(SettingsWindow, MissingWindowIsOneWarning) {
    FakeShell shell;
    // The shell knows windows only by label, and no label here is settings, so show sends nothing
    // and logs a single warning.
    shell.labels = {"overlay-1-2-m0"};
    LogCapture log;
    show_settings_window(shell);
    EXPECT_TRUE(shell.requests_now().empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" WARN settings window missing on show request"}));
}

TEST(SettingsWindow, CloseHidesTheSettingsWindowOnly) {
    runtime::Runtime runtime(1);
    FakeShell shell;
    // Returning true keeps the window alive by hiding it; labels that differ, even only in case,
    // return false and are left alone.
    EXPECT_TRUE(on_close_requested(shell, runtime, nullptr, "settings"));
    EXPECT_EQ(shell.requests_now(), (std::vector<std::string>{"hide settings"}));
    for (const char* other : {"overlay-4-1-m0", "overlay", "Settings"}) {
        EXPECT_FALSE(on_close_requested(shell, runtime, nullptr, other)) << other;
    }
    // The page, still loaded, hears of the close and of no other.
    EXPECT_EQ(shell.emitted, (std::vector<std::pair<std::string, std::string>>{{"settings", "settings:closed null"}}));
    // A failing hide still keeps the window from being destroyed.
    shell.fail_requests = true;
    EXPECT_TRUE(on_close_requested(shell, runtime, nullptr, "settings"));
    runtime.shutdown();
    // With no AppState, closing only hides the window, so two closes give two hides and nothing
    // else.
    EXPECT_EQ(shell.requests_now(), (std::vector<std::string>{"hide settings", "hide settings"}))
        << "no state yet: nothing else happens";
}

TEST(SettingsWindow, CloseStopsARunningPreview) {
    testing::TempDir tmp;
    runtime::Runtime runtime(2);
    FakeShell shell;
    shell.labels.push_back("overlay-preview-1-2-m0");
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool);
    auto overlay = overlay::OverlayState::create();
    auto [tx, rx] = scheduler::signal_channel();
    *overlay->preview.lock() = overlay::PreviewOverlay{{"overlay-preview-1-2-m0"}, "none", 0};
    const auto state = std::make_shared<const AppState>(
        AppState{*pool, overlay, tx, std::make_shared<overlay::RecentDismissals>()});

    EXPECT_TRUE(on_close_requested(shell, runtime, state, "settings"));
    // The stop runs as a task; with no fade-out and no effect the windows close at once.
    const auto closed = [&] {
        const auto r = shell.requests_now();
        return std::find(r.begin(), r.end(), "close overlay-preview-1-2-m0") != r.end();
    };
    // Polls for up to 200 × 10 ms = 2 s for the close request sent by the stop task.
    for (int i = 0; i < 200 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed());
    // Stopping the preview also clears it from the shared overlay state.
    EXPECT_FALSE(overlay->preview.lock()->has_value());
    const auto r = shell.requests_now();
    EXPECT_NE(std::find(r.begin(), r.end(), "hide settings"), r.end());
}

TEST(SettingsWindow, SecondStartShowsTheWindow) {
    FakeShell shell;
    // A second program start raises the settings window with the same three requests as show.
    on_second_instance(shell);
    EXPECT_EQ(shell.requests_now(), (std::vector<std::string>{"show settings", "unminimize settings", "focus settings"}));
}

TEST(XErrors, AreLoggedAndSwallowed) {
    LogCapture log;
    XErrorEvent event{};
    event.serial = 4711;
    event.error_code = 3;
    event.request_code = 20;
    event.minor_code = 0;
    // The handler returns 0 both for an event and for a null event; only the event produces a
    // warning line.
    EXPECT_EQ(handle_x_error(nullptr, &event), 0);
    EXPECT_EQ(handle_x_error(nullptr, nullptr), 0);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{" WARN x11 error suppressed: serial=4711 error_code=3 request_code=20 minor_code=0"}));
}

}  // namespace
}  // namespace vorlix
