// The real program's tray, driven as a tray host drives it: the test's own watcher on the
// private session bus receives the program's item, and clicks go to its menu over
// com.canonical.dbusmenu.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "time_util.hpp"
#include "tray_bus.hpp"

// The environment the constructor copies for the spawned program.
extern char** environ;

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::app;
using testing::TempDir;

// The program with its own data directory, killed if a test leaves it running.
class Program {
public:
    // The child gets this process's environment without XDG_DATA_HOME or VORLIX_LOG, plus
    // XDG_DATA_HOME pointing at data_home. Its database and logs then land in the test's
    // directory, at the program's default log level.
    Program(const std::filesystem::path& data_home, const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("VORLIX_LOG=")) env.emplace_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        std::vector<char*> envp;
        // envp and argv point into env and argv_text, which must stay alive until posix_spawn
        // returns.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {VORLIX_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdout is discarded, while stderr stays the test's own.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Aborts, because a constructor cannot return an error.
        if (posix_spawn(&pid_, VORLIX_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // pid_ is -1 once wait_exit has reaped the child, so only a child still running is killed
        // and reaped here.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit status, or -1 when it did not end in time; the main loop runs meanwhile.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = -1;
        app().run_until(
            [&] {
                int raw = 0;
                // With WNOHANG, waitpid returns 0 while the child runs, which keeps the loop
                // waiting.
                if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                pid_ = -1;
                // Death by a signal is reported as 128, so it can never pass for a clean exit
                // status such as 0.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
                return true;
            },
            limit);
        return status;
    }
    // Sends SIGTERM and waits up to ten seconds. A program that handles it cleanly returns 0.
    int stop() {
        kill(pid_, SIGTERM);
        return wait_exit(10s);
    }

private:
    pid_t pid_ = -1;
};

// A file that does not exist gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program's log for the current UTC date, under its directory in the data home, e.g.
// .../app.vorlix.desktop/logs/vorlix.log.<date>.
std::filesystem::path todays_log(const TempDir& home) {
    return home / "app.vorlix.desktop" / "logs" / ("vorlix.log." + utc_date(std::chrono::system_clock::now()));
}

// The program, started minimized, and its item as the watcher received it.
class TrayProgram : public ::testing::Test {
protected:
    // The watcher owns its name before the program starts, so the program finds a host and
    // registers. If nothing registers within 20 seconds, the program's log is printed.
    void SetUp() override {
        auto started = testing::TestWatcher::start();
        ASSERT_TRUE(started) << started.error().chain();
        watcher = std::move(*started);
        program.emplace(home.path(), std::vector<std::string>{"--minimized"});
        auto registered = watcher->wait_for_item(20s);
        ASSERT_TRUE(registered) << "the program registered no item\n" << read_file(todays_log(home));
        item = *registered;
        EXPECT_EQ(testing::item_text(watcher->bus(), item, "Id").value_or(""), "vorlix-tray");
        auto menu_path = testing::item_text(watcher->bus(), item, "Menu");
        ASSERT_TRUE(menu_path) << menu_path.error().chain();
        menu = *menu_path;
    }

    // Reads the layout afresh for each click and picks the entry by label, so ids never have to be
    // known in advance.
    void click(std::string_view label) {
        auto root = testing::menu_layout(watcher->bus(), item.sender, menu);
        ASSERT_TRUE(root) << root.error().chain();
        const testing::MenuNode* entry = testing::find_entry(*root, label);
        ASSERT_NE(entry, nullptr) << label;
        auto clicked = testing::click_entry(watcher->bus(), item.sender, menu, entry->id);
        ASSERT_TRUE(clicked) << clicked.error().chain();
    }

    // Members are destroyed in reverse order: the program is killed before the watcher goes, and
    // home is removed last.
    TempDir home;
    std::unique_ptr<testing::TestWatcher> watcher;
    std::optional<Program> program;
    testing::TrayItem item;
    std::string menu;
};

TEST_F(TrayProgram, QuitEndsTheProcessWithStatusZero) {
    click("Quit");
    EXPECT_EQ(program->wait_exit(10s), 0);
}

// The program's database holds a reminder due every minute before the program starts.
class TrayProgramWithAReminder : public TrayProgram {
protected:
    // The reminder is written before the base SetUp starts the program. The inner scope closes the
    // pool before the program opens the database.
    void SetUp() override {
        {
            auto pool = testing::open_db(home.path() / "app.vorlix.desktop");
            ASSERT_TRUE(pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                                     "VALUES ('Stand up', '* * * * *', 1, 't', 't')"));
        }
        TrayProgram::SetUp();
    }
};

// Up to 75 seconds: at most 60 until the next minute boundary, plus room for startup.
TEST_F(TrayProgramWithAReminder, QuitEndsTheProcessWithStatusZeroWhileAGlowIsOnScreen) {
    // Reminders fall due on minute boundaries: this waits for the next one.
    ASSERT_TRUE(app().run_until(
        [&] { return read_file(todays_log(home)).find("overlay: spawned [overlay-") != std::string::npos; }, 75s))
        << read_file(todays_log(home));
    click("Quit");
    EXPECT_EQ(program->wait_exit(10s), 0);
}

TEST_F(TrayProgram, OpenVorlixShowsTheSettingsWindowOfAMinimizedStart) {
    // A one-second check that --minimized put no settings window on screen.
    ASSERT_TRUE(testing::visible_window_id("Vorlix", 1s).empty());
    click("Open Vorlix");
    const std::string window = testing::visible_window_id("Vorlix", 10s);
    ASSERT_FALSE(window.empty());
    // The window carries the program's compiled-in 32 x 32 icon.
    EXPECT_THAT(testing::command_output("xprop -id " + window + " _NET_WM_ICON"), HasSubstr("Icon (32 x 32)"));
    EXPECT_EQ(program->stop(), 0);
    EXPECT_THAT(read_file(todays_log(home)), Not(HasSubstr("ERROR")));
}

// No watcher is started here, so the program runs with no tray host on the bus.
TEST(TrayProgramAlone, StartsWithoutATrayHostAndSaysSoOnceAtWarn) {
    TempDir home;
    Program program(home.path(), {"--minimized"});
    const std::string line = " WARN vorlix_lib::tray: tray: no tray host (";
    ASSERT_TRUE(app().run_until([&] { return read_file(todays_log(home)).find(line) != std::string::npos; },
                                20s))
        << read_file(todays_log(home));
    // Pumps one more second, so a repeated warning would have time to reach the log.
    app().run_until([] { return false; }, 1s);
    EXPECT_EQ(program.stop(), 0);
    const std::string log = read_file(todays_log(home));
    // The line was found at least once, so equal first and last positions mean exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once";
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace vorlix
