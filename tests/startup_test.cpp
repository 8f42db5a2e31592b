// Start-up: the environment, the data directory and the process arguments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::EnvGuard;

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
    env.set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "");
    prepare_environment();
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
    EXPECT_STREQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), "");
}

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
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(resolve_data_dir(), std::filesystem::path(c.expected))
            << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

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
    for (const auto& c : cases) EXPECT_EQ(started_minimized(c.args), c.minimized) << c.args.back();
}

}  // namespace
}  // namespace vorlix
