// The real program under Xvfb and a private session bus, against temporary data
// directories: its window, its files, its single instance and its failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "data_dir_lock.hpp"
#include "gui_support.hpp"
#include "support.hpp"
#include "shell/embedded_pages.hpp"
#include "sql/sqlite.hpp"
#include "time_util.hpp"

extern char** environ;

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// ---- the real program ----

struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;  // the program's standard error; a helper's output
    bool reaped = false;

    Child() = default;
    Child(Child&& other) noexcept
        : pid(std::exchange(other.pid, -1)), stderr_fd(std::exchange(other.stderr_fd, -1)), reaped(other.reaped) {}
    Child& operator=(Child&&) = delete;
    // A test that stops at a failed assertion leaves no copy running: it would hold the bus
    // name and the dismiss chord, and every later start and grab would fail with it.
    ~Child() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stderr_fd >= 0) close(stderr_fd);
    }

    std::string read_stderr() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(stderr_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // The exit status, or -1 when it did not end in time; then it is killed, so that
    // reading its standard error cannot hang.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        reaped = true;
        return -1;
    }
};

// Starts a process whose standard error (`piped` = STDERR_FILENO) or output the child's pipe
// reads; the other stream goes nowhere. A bare name is looked up on PATH.
Child spawn_piped(std::vector<std::string> argv_text, char* const* envp, int piped) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], piped);
    posix_spawn_file_actions_addopen(&actions, piped == STDERR_FILENO ? STDOUT_FILENO : STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    child.stderr_fd = pipe_fds[0];
    return child;
}

// `runner` goes before the program (such as setpriv, to run it as another user).
Child spawn_program(const std::vector<std::string>& env_overrides, const std::vector<std::string>& args = {},
                    const std::vector<std::string>& runner = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("HOME=") || entry.starts_with("TMPDIR=") ||
            entry.starts_with("VORLIX_LOG="))
            continue;
        env.emplace_back(entry);
    }
    for (const auto& o : env_overrides) {
        std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=') + 1) == o.substr(0, o.find('=') + 1); });
        env.push_back(o);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = runner;
    argv_text.push_back(VORLIX_BINARY);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return spawn_piped(std::move(argv_text), envp.data(), STDERR_FILENO);
}

// Ids of the mapped windows titled exactly "Vorlix".
std::vector<std::string> visible_vorlix_windows() {
    std::vector<std::string> ids;
    FILE* p = popen("xdotool search --onlyvisible --name '^Vorlix$' 2>/dev/null", "r");
    if (!p) return ids;
    char line[64];
    while (fgets(line, sizeof line, p)) {
        std::string id(line);
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty()) ids.push_back(id);
    }
    pclose(p);
    return ids;
}

std::string window_size(const std::string& id) {
    const std::string out = testing::command_output("xdotool getwindowgeometry " + id + " 2>/dev/null");
    const auto at = out.find("Geometry: ");
    return at == std::string::npos ? "" : out.substr(at + 10, out.find('\n', at) - at - 10);
}

// The first list of windows found, empty if none showed in time. A search that met a window
// being destroyed finds nothing, so a found list is used as it is, not searched again.
std::vector<std::string> wait_for_windows(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto ids = visible_vorlix_windows(); !ids.empty()) return ids;
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

bool wait_for_window(std::chrono::milliseconds limit) { return !wait_for_windows(limit).empty(); }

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

bool running(const Child& child) {
    int status = 0;
    return !child.reaped && waitpid(child.pid, &status, WNOHANG) == 0;
}

// The mapped window titled "Vorlix" that is a dialog, or "" when none showed in time.
std::string wait_for_dialog(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& id : visible_vorlix_windows())
            if (testing::command_output("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null")
                    .find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos)
                return id;
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

// How a person closes the window that says why start-up failed: real key presses and clicks.
enum class CloseBy { Click, Return, Escape };

void close_dialog(const std::string& id, CloseBy how) {
    if (how == CloseBy::Click) {
        // The one button sits in the bottom right corner, inside the window's 18 px border.
        const std::string geometry = testing::command_output("xdotool getwindowgeometry --shell " + id);
        auto field = [&](const std::string& name) {
            const auto at = geometry.find(name + "=");
            return std::stoi(geometry.substr(at + name.size() + 1));
        };
        const int x = field("X") + field("WIDTH") - 18 - 12, y = field("Y") + field("HEIGHT") - 18 - 12;
        std::system(fmt::format("xdotool mousemove --sync {} {} click 1", x, y).c_str());
    } else {
        std::system(fmt::format("xdotool windowfocus --sync {} key {}", id, how == CloseBy::Return ? "Return" : "Escape")
                        .c_str());
    }
}

// A start-up that fails tells why in a window as well as on standard error and in the log; the
// program waits for the person to close it, ends with status 1 and leaves the file as it was.
TEST(Program, AFailedStartUpSaysWhyInAWindowAndLeavesTheFileAsItWas) {
    struct Case {
        std::string name;
        // Prepares the data directory; returns the file whose bytes must stay as they are.
        std::function<std::filesystem::path(const std::filesystem::path& data_dir)> prepare;
        std::string step;   // the outermost message: the step, then the kept file's path
        std::string cause;  // in the log (and on standard error)
        CloseBy close;
        bool held = false;  // by another program past the wait, which takes the whole file
    };
    // A database of the program's, closed for good: its connections close on threads of their
    // own, and the last one writes the journal back into the file as it goes.
    const auto closed_database = [](const std::filesystem::path& data_dir) {
        { auto pool = testing::open_db(data_dir); }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::filesystem::exists(data_dir / "vorlix.sqlite-wal") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(std::filesystem::exists(data_dir / "vorlix.sqlite-wal"));
    };
    const auto corrupt_at = [&closed_database](std::size_t offset) {
        return [offset, &closed_database](const std::filesystem::path& data_dir) {
            closed_database(data_dir);
            std::fstream f(data_dir / "vorlix.sqlite", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(offset));
            f << std::string(3000, '\xff');
            return data_dir / "vorlix.sqlite";
        };
    };
    const Case cases[] = {
        {"not a database",
         [](const std::filesystem::path& data_dir) {
             std::filesystem::create_directories(data_dir);
             std::ofstream(data_dir / "vorlix.sqlite") << std::string(8192, 'z');
             return data_dir / "vorlix.sqlite";
         },
         "opening sqlite at", "file is not a database", CloseBy::Click},
        {"corrupted", corrupt_at(100), "opening sqlite at", "database disk image is malformed", CloseBy::Return},
        {"from a newer version",
         [](const std::filesystem::path& data_dir) {
             auto pool = testing::open_db(data_dir);
             EXPECT_TRUE(pool.execute("INSERT INTO _vorlix_migrations (version, description, success, checksum, "
                                      "execution_time) VALUES (5, 'later', TRUE, x'00', 0)"));
             return data_dir / "vorlix.sqlite";
         },
         "running migrations against", "migration 5 was previously applied but is missing", CloseBy::Escape},
        {"data folder in the way",
         [](const std::filesystem::path& data_dir) {
             std::ofstream(data_dir) << "a file where the folder belongs";
             return data_dir;
         },
         "creating app data dir at", "", CloseBy::Return},
        {"database locked past the wait",
         [&closed_database](const std::filesystem::path& data_dir) {
             closed_database(data_dir);
             return data_dir / "vorlix.sqlite";
         },
         "opening sqlite at", "database is locked", CloseBy::Click, true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto data_dir = tmp / "app.vorlix.desktop";
        const auto kept = c.prepare(data_dir);
        const std::string before = read_file(kept);
        ASSERT_FALSE(before.empty()) << c.name;
        // Taken after the file is read: closing any descriptor of the file ends the process's
        // locks on it. Exclusive before its first read: the file is locked, not only its journal.
        std::unique_ptr<sql::Connection> holder;
        if (c.held) {
            auto conn = sql::Connection::open(sql::ConnectOptions{kept, false, false, ""});
            ASSERT_TRUE(conn) << conn.error().chain();
            holder = std::move(*conn);
            ASSERT_TRUE(holder->execute("PRAGMA locking_mode = EXCLUSIVE"));
            ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));
            ASSERT_TRUE(holder->execute("SELECT COUNT(*) FROM glow_styles"));
        }
        Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()}, {"--minimized"});

        const std::string dialog = wait_for_dialog(20s);
        // Not found: it is ended before its standard error is read.
        ASSERT_FALSE(dialog.empty()) << c.name << ": " << (child.wait_exit(0ms), child.read_stderr());
        EXPECT_EQ(visible_vorlix_windows().size(), 1u) << c.name << ": the dialog alone";
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(running(child)) << c.name << ": it waits for the person";
        // A second start meanwhile, as from the menu again: handed over, it brings the
        // dialog forward, never a settings page that has no state behind it.
        Child second = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()});
        EXPECT_EQ(second.wait_exit(10s), 0) << c.name << ": " << second.read_stderr();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(visible_vorlix_windows(), std::vector<std::string>{dialog}) << c.name << ": still the dialog alone";
        close_dialog(dialog, c.close);
        EXPECT_EQ(child.wait_exit(5s), 1) << c.name;
        EXPECT_TRUE(visible_vorlix_windows().empty()) << c.name;

        const std::string err = child.read_stderr();
        EXPECT_THAT(err, HasSubstr("vorlix: start-up failed: " + c.step + " " + kept.string() + "\n")) << c.name;
        if (!c.cause.empty()) {
            EXPECT_THAT(err, HasSubstr(c.cause)) << c.name;
            // The reason is in the file as well: the queue is drained before the window shows.
            const std::string log = read_file(todays_log(data_dir));
            EXPECT_THAT(log, HasSubstr("vorlix starting, data dir = " + data_dir.string())) << c.name;
            EXPECT_THAT(log, HasSubstr(c.cause)) << c.name;
        }
        EXPECT_EQ(read_file(kept), before) << c.name << ": the file is left as it was";
    }
}

// Tests run as root, which every file mode lets through: these starts run as nobody.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

TEST(Program, DatabaseItCannotWriteEndsStartUpAndStaysAsItWas) {
    struct Case {
        std::string name;
        std::filesystem::perms dir;   // of the data directory, owned by root
        std::filesystem::perms file;  // of vorlix.sqlite, owned by root
        std::string cause;
    };
    using std::filesystem::perms;
    const Case cases[] = {
        {"file not writable", perms::all, perms(0644),
         "is not writable by this user (uid 65534): SQLite would open it read-only"},
        {"directory not writable", perms(0755), perms(0666),
         "setting journal_mode = WAL (its -wal and -shm files need a writable directory)"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::filesystem::permissions(tmp.path(), perms(0755));
        const auto data_dir = tmp / "app.vorlix.desktop";
        const auto db_file = data_dir / "vorlix.sqlite";
        { auto pool = testing::open_db(data_dir); }
        std::filesystem::create_directories(data_dir / "logs");
        std::filesystem::permissions(data_dir / "logs", perms::all);
        std::filesystem::permissions(data_dir, c.dir);
        std::filesystem::permissions(db_file, c.file);
        const std::string before = read_file(db_file);
        std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string(), "HOME=/nonexistent",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "no-bus").string()};
        if (const char* auth = std::getenv("XAUTHORITY")) {
            // The display's cookie, readable by the other user.
            std::filesystem::copy_file(auth, tmp / "xauth");
            std::filesystem::permissions(tmp / "xauth", perms(0644));
            env.push_back("XAUTHORITY=" + (tmp / "xauth").string());
        }

        Child child = spawn_program(env, {"--minimized"}, kAsNobody);
        const std::string dialog = wait_for_dialog(20s);
        ASSERT_FALSE(dialog.empty()) << c.name;
        close_dialog(dialog, CloseBy::Return);
        EXPECT_EQ(child.wait_exit(5s), 1) << c.name;
        const std::string err = child.read_stderr();
        EXPECT_THAT(err, HasSubstr("vorlix: start-up failed: opening sqlite at " + db_file.string() + "\n")) << c.name;
        EXPECT_THAT(err, HasSubstr(c.cause)) << c.name;
        const std::string log = read_file(todays_log(data_dir));
        EXPECT_THAT(log, HasSubstr("ERROR vorlix_lib::db: opening sqlite at " + db_file.string() + " failed: ")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.cause)) << c.name;
        EXPECT_EQ(read_file(db_file), before) << c.name << ": the file is left as it was";
    }
}

TEST(Program, SettingsWindowShowsUnlessStartedMinimized) {
    struct Case {
        std::vector<std::string> args;
        bool shown;
    };
    const Case cases[] = {
        {{}, true},
        {{"--minimized"}, false},
        {{"--verbose", "--minimized", "x"}, false},
        {{"--minimizedX"}, true},
        {{"-minimized"}, true},
        {{"--MINIMIZED"}, true},
    };
    for (const auto& c : cases) {
        const std::string shown_args = c.args.empty() ? "(none)" : c.args[0];
        TempDir tmp;
        const auto data_dir = tmp / "app.vorlix.desktop";
        Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()}, c.args);
        ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s)) << shown_args;
        if (c.shown) {
            const auto ids = wait_for_windows(10s);
            ASSERT_EQ(ids.size(), 1u) << shown_args;
            EXPECT_EQ(window_size(ids[0]), "880x620") << shown_args;
        } else {
            EXPECT_FALSE(wait_for_window(1500ms)) << shown_args;
        }
        kill(child.pid, SIGTERM);
        EXPECT_EQ(child.wait_exit(10s), 0) << shown_args << child.read_stderr();
        ASSERT_TRUE(visible_vorlix_windows().empty()) << "left over from " << shown_args;
    }
}

TEST(Program, SecondStartHandsOverToTheRunningCopy) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    Child first = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()}, {"--minimized"});
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s));
    ASSERT_FALSE(wait_for_window(1000ms));

    Child second = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()}, {"--minimized"});
    EXPECT_EQ(second.wait_exit(5s), 0) << second.read_stderr();
    EXPECT_TRUE(wait_for_window(10s)) << "the running copy shows its window";
    EXPECT_EQ(count_of(read_file(todays_log(data_dir)), "vorlix starting"), 1u) << "the second copy logs nothing";

    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0) << first.read_stderr();
}

// What a process holds that it could leave behind: open files, threads and child processes.
struct Holdings {
    std::size_t files = 0;
    std::size_t threads = 0;
    std::vector<pid_t> children;
};

Holdings holdings(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    Holdings h;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != decltype(it)(); it.increment(ec))
        ++h.files;
    for (auto it = std::filesystem::directory_iterator(proc / "task", ec); !ec && it != decltype(it)(); it.increment(ec)) {
        ++h.threads;
        std::ifstream in(it->path() / "children");
        for (pid_t child; in >> child;) h.children.push_back(child);
    }
    std::sort(h.children.begin(), h.children.end());
    return h;
}

// Second starts one after another, as a person clicking the menu entry again and again: each
// ends at once and brings the one running copy forward, which keeps nothing of any of them.
TEST(Program, FiftySecondStartsLeaveOneCopyShownAndNothingBehind) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string()};
    Child first = spawn_program(env, {"--minimized"});
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s));
    {
        Child second = spawn_program(env, {"--minimized"});
        ASSERT_EQ(second.wait_exit(10s), 0) << second.read_stderr();
    }
    ASSERT_EQ(wait_for_windows(10s).size(), 1u);
    // What the running copy holds once its window is up and its pages have settled.
    std::this_thread::sleep_for(3s);
    const Holdings before = holdings(first.pid);

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        Child second = spawn_program(env, i % 2 ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{});
        ASSERT_EQ(second.wait_exit(10s), 0) << "start " << i << ": " << second.read_stderr();
    }
    std::printf("50 second starts: %.0f ms each\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / 50);

    EXPECT_TRUE(running(first));
    const auto ids = wait_for_windows(10s);
    ASSERT_EQ(ids.size(), 1u) << "one settings window, shown";
    EXPECT_EQ(window_size(ids[0]), "880x620");
    EXPECT_EQ(count_of(read_file(todays_log(data_dir)), "vorlix starting"), 1u) << "no second copy ran";
    // Threads of the toolkit's pools come and go: wait for them to settle again.
    Holdings after;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
        after = holdings(first.pid);
        if (after.files <= before.files && after.threads <= before.threads && after.children == before.children) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(after.files, before.files);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_EQ(after.children, before.children);
    std::printf("running copy: %zu files, %zu threads, %zu children before; %zu, %zu, %zu after\n", before.files,
                before.threads, before.children.size(), after.files, after.threads, after.children.size());

    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0) << first.read_stderr();
}

// A helper process for one test (a session bus, an X server), with the first line it prints.
std::pair<Child, std::string> start_helper(std::vector<std::string> argv_text) {
    Child child = spawn_piped(std::move(argv_text), environ, STDOUT_FILENO);
    std::string line;
    char c;
    while (read(child.stderr_fd, &c, 1) == 1 && c != '\n') line += c;
    return {std::move(child), line};
}

// When the session goes away under the program, the log says which part of it went and the
// exit status does not claim success.
TEST(Program, SaysWhichPartOfTheSessionWentAndEndsWithAFailure) {
    struct Case {
        std::string went;  // "bus" or "display"
        std::string line;  // the ERROR line, {} for the display's name
    };
    const Case cases[] = {
        {"bus", "ERROR vorlix_lib: the session bus went away; ending"},
        {"display", "ERROR vorlix_lib::linux_x_error: the X display {} went away; ending"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto data_dir = tmp / "app.vorlix.desktop";
        auto [bus, address] = start_helper({"dbus-daemon", "--session", "--nofork", "--print-address"});
        ASSERT_FALSE(address.empty()) << c.went;
        std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + address};
        std::optional<std::pair<Child, std::string>> x;
        std::string line = c.line;
        if (c.went == "display") {
            x.emplace(start_helper({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}));
            ASSERT_FALSE(x->second.empty());
            env.push_back("DISPLAY=:" + x->second);
            line.replace(line.find("{}"), 2, ":" + x->second);
        }
        Child child = spawn_program(env, {"--minimized"});
        ASSERT_TRUE(wait_for_text(todays_log(data_dir), "registered dismiss shortcut", 10s)) << c.went;
        Child& gone = x ? x->first : bus;
        kill(gone.pid, SIGTERM);
        ASSERT_NE(gone.wait_exit(5s), -1) << c.went;
        EXPECT_EQ(child.wait_exit(10s), 1) << c.went << ": " << child.read_stderr();
        EXPECT_THAT(read_file(todays_log(data_dir)), HasSubstr(line)) << c.went;
    }
}

// What a start says when a running copy holds the data directory's lock.
std::string lock_held_message(const std::filesystem::path& data_dir, pid_t holder) {
    return fmt::format("vorlix: another copy is already running on the data directory {} (pid {}); this copy ends\n",
                       data_dir.string(), holder);
}

// A start that meets a copy that does not answer, or a lock held outside the session, says
// so in a window of its own, as a failed start-up does, and ends with a failure. It names
// only a process that is alive: the one that holds the lock.
TEST(Program, AStartThatMeetsACopyThatDoesNotAnswerSaysSoInAWindow) {
    struct Case {
        std::string name;
        bool stopped_copy;  // else another program holds the lock, an ended copy's id in the file
    };
    for (const auto& c : {Case{"a stopped copy", true}, Case{"another program holds the lock", false}}) {
        TempDir tmp;
        const auto data_dir = tmp / "app.vorlix.desktop";
        const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string()};
        std::optional<Child> first;
        pid_t holder = 0;
        std::optional<DataDirLock> held;  // by this test, the other program
        if (c.stopped_copy) {
            first.emplace(spawn_program(env, {"--minimized"}));
            ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s)) << c.name;
            kill(first->pid, SIGSTOP);
            holder = first->pid;
        } else {
            auto taken = DataDirLock::try_take(data_dir);
            ASSERT_TRUE(taken && taken->has_value()) << c.name;
            held.emplace(std::move(**taken));
            holder = getpid();
            std::ofstream(data_dir / kLockFile) << "999999999\n";
        }

        const auto started = std::chrono::steady_clock::now();
        Child second = spawn_program(env, {"--minimized"});
        const std::string dialog = wait_for_dialog(10s);
        const double shown_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (c.stopped_copy) kill(first->pid, SIGCONT);
        ASSERT_FALSE(dialog.empty()) << c.name << ": " << (second.wait_exit(0ms), second.read_stderr());
        std::printf("%s: the window showed after %.1f s\n", c.name.c_str(), shown_after);
        EXPECT_TRUE(running(second)) << c.name << ": it waits for the person";
        close_dialog(dialog, CloseBy::Return);
        EXPECT_EQ(second.wait_exit(5s), 1) << c.name;
        const std::string err = second.read_stderr();
        if (c.stopped_copy) {
            EXPECT_THAT(err, HasSubstr("vorlix: the running copy did not answer the hand-over within 3 s; going on "
                                       "without it\n"));
        }
        EXPECT_THAT(err, HasSubstr(lock_held_message(data_dir, holder))) << c.name;
        EXPECT_EQ(count_of(read_file(todays_log(data_dir)), "vorlix starting"), c.stopped_copy ? 1u : 0u)
            << c.name << ": the second copy logs nothing";
        if (c.stopped_copy) {
            kill(first->pid, SIGTERM);
            EXPECT_EQ(first->wait_exit(10s), 0) << first->read_stderr();
        }
    }
}

TEST(Program, WithoutASessionBusTheDataDirectoryKeepsToOneCopy) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string(),
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "no-bus").string()};
    Child first = spawn_program(env, {"--minimized"});
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), "running without the single-instance guard", 10s))
        << read_file(todays_log(data_dir));

    Child second = spawn_program(env, {"--minimized"});
    EXPECT_EQ(second.wait_exit(10s), 0);
    EXPECT_THAT(second.read_stderr(), HasSubstr(lock_held_message(data_dir, first.pid)));
    // It ended before its set-up: no log line, no database connection, no scheduler.
    EXPECT_EQ(count_of(read_file(todays_log(data_dir)), "vorlix starting"), 1u);

    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0) << first.read_stderr();
    // The lock ends with its holder: the next start runs.
    Child third = spawn_program(env, {"--minimized"});
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s, 2));
    kill(third.pid, SIGTERM);
    EXPECT_EQ(third.wait_exit(10s), 0) << third.read_stderr();
}

TEST(Program, RunsWithoutASessionBus) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "no-bus").string()},
                                {"--minimized"});
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), "running without the single-instance guard", 10s))
        << read_file(todays_log(data_dir));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();
}

// A start while the running copy is ending (its quit taken, its data directory not yet let go)
// neither hands over to the copy that is going nor ends without a word: it waits for it and
// takes over.
TEST(Program, AStartWhileTheRunningCopyEndsTakesOver) {
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + tmp.path().string()};
    Child first = spawn_program(env, {"--minimized"});
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s));

    kill(first.pid, SIGTERM);
    Child second = spawn_program(env, {"--minimized"});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(first.wait_exit(10s), 0) << first.read_stderr();
    std::printf("quit after SIGTERM: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s, 2)) << "the second copy runs";
    kill(second.pid, SIGTERM);
    EXPECT_EQ(second.wait_exit(10s), 0) << second.read_stderr();
}

// What an install killed mid-download left beside the program goes at the next start; only
// files of the updater's own pattern.
TEST(Program, AStartRemovesUnfinishedUpdateFilesBesideItself) {
    const std::filesystem::path dir = std::filesystem::path(VORLIX_BINARY).parent_path();
    const std::string tag = fmt::format("{:06}", getpid() % 1000000);
    const auto leftover = dir / (".vorlix-update-" + tag);
    const auto other = dir / (".vorlix-update-" + tag + ".keep");
    { std::ofstream(leftover) << std::string(4096, 'x'); }
    { std::ofstream(other) << "not the updater's"; }
    TempDir tmp;
    const auto data_dir = tmp / "app.vorlix.desktop";
    Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string()}, {"--minimized"});
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), "unfinished update file(s) beside " + std::string(VORLIX_BINARY), 10s))
        << read_file(todays_log(data_dir));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));
    std::filesystem::remove(other);
    std::filesystem::remove(leftover);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();
}

// A program's wall clock faked by libfaketime from a file the test rewrites, the monotonic
// clock left real. It starts 5 s before a minute boundary, so that an every-minute reminder
// fires soon.
class FakedWallClock {
public:
    explicit FakedWallClock(std::filesystem::path file) : file_(std::move(file)) {
        const auto now = std::chrono::system_clock::now();
        const auto to_boundary = std::chrono::ceil<std::chrono::minutes>(now) - now;
        ahead_ = std::chrono::duration_cast<std::chrono::seconds>(to_boundary) - 5s;
        set(0s);
    }
    // The faked clock, `by` away from where it started (and going on from there).
    void set(std::chrono::seconds by) const { std::ofstream(file_) << fmt::format("{:+}\n", (ahead_ + by).count()); }
    // What the program's environment needs for it.
    std::vector<std::string> env() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                "FAKETIME_TIMESTAMP_FILE=" + file_.string(), "FAKETIME_CACHE_DURATION=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1",
                // The preloaded library comes before the sanitizer's runtime.
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    }

private:
    std::filesystem::path file_;
    std::chrono::seconds ahead_{};
};

// The program on a data directory with one reminder due every minute, under a faked wall clock.
struct ClockedProgram {
    explicit ClockedProgram(std::optional<std::int64_t> timeout_seconds = std::nullopt)
        : pool(testing::open_db(data_dir)), clock(tmp / "faketime") {
        const auto reminder = testing::add_reminder(pool, "* * * * *");
        EXPECT_TRUE(pool.execute("UPDATE reminders SET timeout_seconds = ?1 WHERE id = ?2",
                                 {sql::bind(timeout_seconds), sql::bind(reminder)}));
        auto env = clock.env();
        env.push_back("XDG_DATA_HOME=" + tmp.path().string());
        child.emplace(spawn_program(env, {"--minimized"}));
    }
    // The firings' (fired_at, dismissed_at), in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> firings() const {
        auto conn = pool.acquire();
        if (!conn) return {};
        auto rows = (*conn)->fetch_all<std::pair<std::string, std::optional<std::string>>>(
            "SELECT fired_at, dismissed_at FROM firings ORDER BY id", {},
            [](const sql::Row& r) -> Result<std::pair<std::string, std::optional<std::string>>> {
                VX_TRY(auto fired, r.get_text("fired_at"));
                VX_TRY(auto dismissed, r.get_opt_text("dismissed_at"));
                return std::pair{std::move(fired), std::move(dismissed)};
            });
        return rows ? *rows : decltype(firings()){};
    }
    bool wait_for(const std::function<bool()>& met, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!met() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        return met();
    }
    bool wait_for_firings(std::size_t n, std::chrono::milliseconds limit) const {
        return wait_for([&] { return firings().size() >= n; }, limit);
    }

    TempDir tmp;
    std::filesystem::path data_dir = tmp / "app.vorlix.desktop";
    sql::Pool pool;
    FakedWallClock clock;
    std::optional<Child> child;
};

// After the clock steps back five minutes, an every-minute reminder fires again.
TEST(Program, AfterTheWallClockStepsBackAReminderFiresAgainWithinNinetySeconds) {
    ClockedProgram program;
    const auto& data_dir = program.data_dir;
    Child& child = *program.child;
    const auto fired = [&program] {
        std::vector<std::string> out;
        for (auto& [at, dismissed] : program.firings()) out.push_back(at);
        return out;
    };
    // Within a few seconds, or at the next minute when start-up was slower than that.
    ASSERT_TRUE(program.wait_for_firings(1, 75s));

    program.clock.set(-5min);
    const auto stepped = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.wait_for_firings(2, 90s));
    std::printf("fired again %.1f s after the step back\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stepped).count());
    const auto rows = fired();
    const auto first = parse_rfc3339(rows[0]), again = parse_rfc3339(rows[1]);
    ASSERT_TRUE(first && again) << rows[0] << " " << rows[1];
    EXPECT_LT(again->seconds, first->seconds) << "fired on the clock set back";

    // The step is logged with its size, the five minutes give or take the time between readings.
    const auto logs = std::filesystem::directory_iterator(data_dir / "logs")->path();
    const std::string line = " INFO vorlix_lib::scheduler::engine: scheduler: wall clock stepped back by ";
    ASSERT_TRUE(wait_for_text(logs, line, 5s)) << read_file(logs);
    const std::string log = read_file(logs);
    const double size = std::stod(log.substr(log.find(line) + line.size()));
    EXPECT_NEAR(size, 300.0, 1.0) << log;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();
}

// Glows with a 5 s timeout, and the wall clock steps forward eight hours while the first is
// on screen: the statistics count the seconds each was on screen, while the stored times
// stay wall-clock times, eight hours apart.
TEST(Program, AfterTheWallClockStepsForwardTheTimeToDismissIsTheTimeOnScreen) {
    ClockedProgram program(5);
    ASSERT_TRUE(program.wait_for_firings(1, 75s));
    program.clock.set(8h);
    ASSERT_TRUE(program.wait_for([&] { return program.firings()[0].second.has_value(); }, 20s));
    const auto [fired_at, dismissed_at] = program.firings()[0];
    const auto fired = parse_rfc3339(fired_at), dismissed = parse_rfc3339(*dismissed_at);
    ASSERT_TRUE(fired && dismissed) << fired_at << " " << *dismissed_at;
    EXPECT_GE(dismissed->seconds - fired->seconds, 8h) << "the stored times are the wall clock's";

    auto conn = program.pool.acquire();
    ASSERT_TRUE(conn);
    const auto sums = (*conn)->fetch_one<std::pair<std::int64_t, std::int64_t>>(
        "SELECT SUM(completed_count) AS count, SUM(total_time_to_dismiss_ms) AS total FROM stats_daily", {},
        [](const sql::Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
            VX_TRY(auto count, r.get_i64("count"));
            VX_TRY(auto total, r.get_i64("total"));
            return std::pair{count, total};
        });
    ASSERT_TRUE(sums && sums->first > 0) << (sums ? "nothing counted" : sums.error().chain());
    const double average_ms = static_cast<double>(sums->second) / static_cast<double>(sums->first);
    std::printf("average time to dismiss after the step: %.0f ms (%lld dismissals)\n", average_ms,
                static_cast<long long>(sums->first));
    EXPECT_GE(average_ms, 5000.0);
    EXPECT_LT(average_ms, 10'000.0);
    kill(program.child->pid, SIGTERM);
    EXPECT_EQ(program.child->wait_exit(10s), 0) << program.child->read_stderr();
}

// Whether a local-storage database under `dir` holds `value` (UTF-16, as WebKit keeps it)
// under `key`. WebKit writes it some time after the page does.
bool local_storage_holds(const std::filesystem::path& dir, std::string_view key, std::string_view value) {
    std::string utf16;
    for (char c : value) utf16 += {c, '\0'};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
        if (it->path().extension() != ".localstorage") continue;
        auto conn = sql::Connection::open(sql::ConnectOptions{it->path(), false, false, ""});
        if (!conn) continue;
        auto found = (*conn)->fetch_optional<std::int64_t>(
            "SELECT 1 FROM ItemTable WHERE key = ?1 AND value = ?2",
            {sql::bind(key), sql::Blob(utf16.begin(), utf16.end())}, [](const sql::Row& r) { return r.first_i64(); });
        if (found && *found) return true;
    }
    return false;
}

// The colour of one pixel of a window, as "#rrggbb".
std::string pixel(const std::string& window, int x, int y) {
    const std::string out =
        testing::command_output(fmt::format("import -window {} -crop 1x1+{}+{} -depth 8 txt:- 2>/dev/null", window, x, y));
    const auto at = out.find(" #");  // after the header line, which starts with "#" too
    return at == std::string::npos ? "" : out.substr(at + 1, 7);
}

// An install from before kept WebKit's data, the theme in local storage, in WebKit's own
// place, $XDG_DATA_HOME/vorlix: the program moves it under its data directory once, and the
// page shows the stored theme. Nothing lands outside the program's own folders.
TEST(Program, TheWebDataOfAnEarlierInstallMovesUnderTheDataDirectory) {
    // The suite's own views make WebKit's data as it stands on disk, dark theme included.
    testing::serve_assets(&embedded_pages());
    config::WindowConfig page;
    page.label = "earlier-install";
    page.url = "/settings/";
    page.title = "earlier install";
    page.visible = false;
    ASSERT_TRUE(testing::app().create_window(page));
    ASSERT_TRUE(testing::wait_loaded(page.label));
    // Set again and again until it is on disk: WebKit writes local storage back on a timer,
    // and the suite's other pages of the same origin may write their own theme meanwhile.
    ASSERT_TRUE(testing::eval(page.label,
                              "localStorage.setItem('theme', 'dark');"
                              "window.__keepDark = setInterval(() => localStorage.setItem('theme', 'dark'), 250); return true;"));
    ASSERT_TRUE(testing::app().run_until([] { return local_storage_holds(testing::web_data_dir(), "theme", "dark"); },
                                         60s));
    TempDir tmp;
    const auto old_place = tmp / "vorlix";
    std::filesystem::copy(testing::web_data_dir(), old_place, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(testing::eval(page.label,
                              "clearInterval(window.__keepDark); localStorage.removeItem('theme'); return true;"));
    (void)testing::app().close(page.label);

    const auto data_dir = tmp / "app.vorlix.desktop";
    const auto cache_home = tmp / "cache";
    Child child = spawn_program({"XDG_DATA_HOME=" + tmp.path().string(), "XDG_CACHE_HOME=" + cache_home.string(),
                                 "HOME=/nonexistent"});
    const auto windows = wait_for_windows(10s);
    ASSERT_FALSE(windows.empty());
    const auto window = windows.front();
    // No theme setting is stored: the page takes the theme from local storage.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string seen;
    while ((seen = pixel(window, 4, 4)) != "#14161A" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen, "#14161A") << "the dark page background";
    EXPECT_FALSE(std::filesystem::exists(old_place));
    EXPECT_TRUE(local_storage_holds(data_dir / "webkit", "theme", "dark"));
    EXPECT_TRUE(wait_for_text(todays_log(data_dir), "the web views' data of an earlier version moved to " +
                                                        (data_dir / "webkit").string(), 5s));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), 0) << child.read_stderr();

    // Only the program's own folders: its data directory, and its own folder among the caches
    // (where Mesa, not the program, may keep a shader cache).
    std::vector<std::string> data_home, caches;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        if (e.path() != cache_home) data_home.push_back(e.path().filename());
    if (std::filesystem::exists(cache_home))
        for (const auto& e : std::filesystem::directory_iterator(cache_home)) caches.push_back(e.path().filename());
    EXPECT_EQ(data_home, (std::vector<std::string>{"app.vorlix.desktop"}));
    EXPECT_THAT(caches, ::testing::Contains("app.vorlix.desktop"));
    EXPECT_THAT(caches, ::testing::Not(::testing::Contains("vorlix")));

    // Once: a later start finds the data in its new place and moves nothing.
    Child again = spawn_program({"XDG_DATA_HOME=" + tmp.path().string(), "XDG_CACHE_HOME=" + cache_home.string(),
                                 "HOME=/nonexistent"},
                                {"--minimized"});
    ASSERT_TRUE(wait_for_text(todays_log(data_dir), "vorlix starting", 10s, 2));
    kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait_exit(10s), 0) << again.read_stderr();
    EXPECT_EQ(count_of(read_file(todays_log(data_dir)), "data of an earlier version moved"), 1u);
    EXPECT_TRUE(local_storage_holds(data_dir / "webkit", "theme", "dark"));
}

}  // namespace
}  // namespace vorlix
