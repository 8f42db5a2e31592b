// Start-up: the environment, the data directory, the process arguments, and what a person
// is shown when start-up fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db.hpp"
#include "fake_shell.hpp"
#include "lib.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// prepare_environment fills in only what is missing. The unset shared-memory switch becomes "1",
// the compositing switch stays unset, and a GDK_BACKEND already set to wayland is kept. With
// GDK_BACKEND unset, the second call sets x11.
TEST(Startup, EnvironmentKeepsWhatIsAlreadySet) {
    EnvGuard env;
    env.set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", nullptr);
    env.set("WEBKIT_DISABLE_COMPOSITING_MODE", nullptr);
    env.set("GDK_BACKEND", "wayland");
    prepare_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), "1");
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);  // compositing keeps glows translucent
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
    env.set("GDK_BACKEND", nullptr);
    // An empty value still counts as set, so the second call must leave it empty rather than write
    // "1".
    env.set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "");
    prepare_environment();
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
    EXPECT_STREQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), "");
}

// Each row is XDG_DATA_HOME, HOME, TMPDIR and the expected directory. An absolute XDG_DATA_HOME
// wins. An unset, empty or relative one falls back to HOME/.local/share. With no usable HOME the
// result is "vorlix" under TMPDIR, or under /tmp when TMPDIR is unset too.
TEST(Startup, DataDirectoryResolution) {
    struct Case {
        const char *xdg, *home, *tmpdir, *expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/t", "/data/app.vorlix.desktop"},
        {nullptr, "/home/u", "/t", "/home/u/.local/share/app.vorlix.desktop"},
        {"", "/home/u", "/t", "/home/u/.local/share/app.vorlix.desktop"},
        {"relative/dir", "/home/u", "/t", "/home/u/.local/share/app.vorlix.desktop"},
        {nullptr, nullptr, "/t", "/t/vorlix"},
        {nullptr, "", nullptr, "/tmp/vorlix"},
    };
    for (const auto& c : cases) {
        // A fresh guard per row restores all three variables before the next row sets them.
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(resolve_data_dir(), std::filesystem::path(c.expected))
            << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

// Every argument is compared byte for byte with "--minimized", the first one included. A suffix, a
// single dash, other case or a trailing space does not match.
TEST(Startup, MinimizedOnlyForTheExactArgument) {
    struct Case {
        std::vector<std::string_view> args;
        bool minimized;
    };
    const Case cases[] = {
        {{"vorlix"}, false},
        {{"vorlix", "--minimized"}, true},
        {{"vorlix", "a", "--minimized", "b"}, true},
        {{"--minimized"}, true},  // the program path counts too
        {{"vorlix", "--minimizedX"}, false},
        {{"vorlix", "-minimized"}, false},
        {{"vorlix", "--MINIMIZED"}, false},
        {{"vorlix", "--minimized "}, false},
    };
    // back() is valid here because every row has at least one argument.
    for (const auto& c : cases) EXPECT_EQ(started_minimized(c.args), c.minimized) << c.args.back();
}

// The window holds the whole chain, which names the file and the cause; standard error gets the
// outermost message at once, as before the window shows.
TEST(Startup, AFailedStartUpIsShownWithItsFileAndCause) {
    struct Case {
        std::string name;
        std::string file;  // under the temporary directory; "" for the data directory itself
        std::string detail_after_path;
    };
    const Case cases[] = {
        {"not a database", "vorlix.sqlite", ": setting journal_mode = WAL: file is not a database (sqlite code 26)"},
        {"a file in the data folder's place", "", ": not a directory"},
    };
    // Each case gets its own temporary directory, so the broken data directory of one case cannot
    // reach the next.
    for (const auto& c : cases) {
        TempDir tmp;
        const auto data_dir = tmp / "data";
        if (c.file.empty()) {
            // A regular file where the data directory should be makes creating the directory fail.
            std::ofstream(data_dir) << "in the way";
        } else {
            std::filesystem::create_directories(data_dir);
            std::ofstream(data_dir / c.file) << std::string(4096, 'z');
        }
        const auto named = c.file.empty() ? data_dir : data_dir / c.file;
        ::testing::internal::CaptureStderr();
        auto opened = db::init_db(data_dir);
        ASSERT_FALSE(opened) << c.name;
        testing::FakeShell app;
        report_startup_failure(app, opened.error());
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string step = c.file.empty() ? "creating app data dir at " : "opening sqlite at ";
        EXPECT_EQ(app.messages, (std::vector<std::vector<std::string>>{
                                    {"Vorlix", "Vorlix could not start.", step + named.string() + c.detail_after_path}}))
            << c.name;
        // Standard error carries only the outermost step and path, without the detail. EndsWith
        // allows for anything written before it.
        EXPECT_THAT(err, ::testing::EndsWith("vorlix: start-up failed: " + step + named.string() + "\n")) << c.name;
        EXPECT_TRUE(app.requests.empty()) << c.name << ": no window of the program was asked for";
    }
}

}  // namespace
}  // namespace vorlix
