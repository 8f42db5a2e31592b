// Start-up: the environment, the data directory, and the real program starting and
// failing against temporary data directories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib.hpp"
#include "support.hpp"
#include "time_util.hpp"

extern char** environ;

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (auto& [n, v] : saved_)
            if (n == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Startup, EnvironmentKeepsWhatIsAlreadySet) {
    EnvGuard env;
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr);
    env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "");
    env.set("GDK_BACKEND", "wayland");
    prepare_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "");
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
    env.set("GDK_BACKEND", nullptr);
    prepare_environment();
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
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

// ---- the real program ----

struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;

    std::string read_stderr() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(stderr_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // The exit status, or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

Child spawn_program(const std::vector<std::string>& env_overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("HOME=") || entry.starts_with("TMPDIR=") ||
            entry.starts_with("VORLIX_LOG="))
            continue;
        env.emplace_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string binary = VORLIX_BINARY;
    char* argv[] = {binary.data(), nullptr};
    Child child;
    if (posix_spawn(&child.pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    child.stderr_fd = pipe_fds[0];
    return child;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Log lines are written by a background thread: wait until `text` occurs `times` times.
bool wait_for_text(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds limit,
                   std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_of(read_file(file), text) >= times) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::filesystem::path todays_log(const std::filesystem::path& data_dir) {
    return data_dir / "logs" / ("vorlix.log." + utc_date(std::chrono::system_clock::now()));
}

TEST(Program, StartsCreatesItsFilesAndStopsOnSigterm) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string(), "HOME=/nonexistent"});
    const std::string line = " INFO vorlix_lib: vorlix starting, data dir = " + data_dir.string() + "\n";
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), line, 10s)) << read_file(todays_log(data_dir));
    // Stop signals are taken only once start-up is through, database included.
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "vorlix.sqlite"));

    // A second start on the same day appends to the same file.
    Child again = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()});
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), line, 10s, 2));
    kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait_exit(10s), 0) << again.read_stderr();
    EXPECT_EQ(std::filesystem::directory_iterator(data_dir / "logs")->path(), todays_log(data_dir));
}

TEST(Program, FallsBackToTheTemporaryDirectory) {
    TempDir tmp;
    Child child = spawn_program({"TMPDIR=" + tmp.path().string()});
    ASSERT_TRUE(wait_for_text(todays_log(tmp / "vorlix"), "vorlix starting, data dir = " + (tmp / "vorlix").string(), 10s));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "vorlix" / "vorlix.sqlite"));
}

TEST(Program, UnreadableDatabaseEndsStartUp) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "vorlix.sqlite") << std::string(8192, 'z');
    Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()});
    EXPECT_EQ(child.wait_exit(10s), 1);
    EXPECT_EQ(child.read_stderr(),
              "vorlix: start-up failed: opening sqlite at " + (data_dir / "vorlix.sqlite").string() + "\n");
    // The reason for the exit is in the file: the queue is drained before a fatal exit.
    EXPECT_THAT(read_file(todays_log(data_dir)), HasSubstr("vorlix starting, data dir = " + data_dir.string()));
}

}  // namespace
}  // namespace vorlix
