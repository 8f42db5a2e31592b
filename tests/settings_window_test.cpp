// The settings window's handlers and the X error handler, against a recording shell.

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "lib.hpp"
#include "linux_x_error.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::FakeShell;
using testing::LogCapture;

TEST(SettingsWindow, ShowRaisesItInOrderEvenWhenARequestFails) {
    for (bool failing : {false, true}) {
        FakeShell shell;
        shell.fail_requests = failing;
        show_settings_window(shell);
        EXPECT_EQ(shell.requests, (std::vector<std::string>{"show settings", "unminimize settings", "focus settings"}))
            << (failing ? "failing" : "working");
    }
}

TEST(SettingsWindow, MissingWindowIsOneWarning) {
    FakeShell shell;
    shell.labels = {"overlay-1-2-m0"};
    LogCapture log;
    show_settings_window(shell);
    EXPECT_TRUE(shell.requests.empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{" WARN settings window missing on show request"}));
}

TEST(SettingsWindow, CloseHidesTheSettingsWindowOnly) {
    FakeShell shell;
    EXPECT_TRUE(on_close_requested(shell, "settings"));
    EXPECT_EQ(shell.requests, (std::vector<std::string>{"hide settings"}));
    for (const char* other : {"overlay-4-1-m0", "overlay", "Settings"}) {
        shell.requests.clear();
        EXPECT_FALSE(on_close_requested(shell, other)) << other;
        EXPECT_TRUE(shell.requests.empty()) << other;
    }
    // A failing hide still keeps the window from being destroyed.
    shell.fail_requests = true;
    EXPECT_TRUE(on_close_requested(shell, "settings"));
}

TEST(SettingsWindow, SecondStartShowsTheWindow) {
    FakeShell shell;
    on_second_instance(shell);
    EXPECT_EQ(shell.requests, (std::vector<std::string>{"show settings", "unminimize settings", "focus settings"}));
}

TEST(XErrors, AreLoggedAndSwallowed) {
    LogCapture log;
    XErrorEvent event{};
    event.serial = 4711;
    event.error_code = 3;
    event.request_code = 20;
    event.minor_code = 0;
    EXPECT_EQ(handle_x_error(nullptr, &event), 0);
    EXPECT_EQ(handle_x_error(nullptr, nullptr), 0);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{" WARN x11 error suppressed: serial=4711 error_code=3 request_code=20 minor_code=0"}));
}

}  // namespace
}  // namespace vorlix
