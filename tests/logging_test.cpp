/*
 * Tests the logging layer: a filter built from the VORLIX_LOG value that decides which level and
 * target pairs are enabled, the line formats for the daily file and for stdout with and without
 * colour, a writer that keeps one file per UTC day, a bounded queue that drops lines instead of
 * blocking, and the process-wide logger behind the free functions. A TestClock passed in through
 * LoggerOptions or to RollingFileWriter lets tests move time across midnight, and stdout_sink
 * captures console lines in vectors. Each test writes into its own TempDir, which is removed on
 * destruction. Files and captured vectors are read only after flush or destruction of the logger
 * or writer.
 */
#include "logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using vorlix::log::Filter;
using vorlix::log::Level;
using vorlix::log::Logger;
using vorlix::log::LoggerOptions;

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place in the string's buffer, so tmpl must be a
        // mutable copy; on failure it throws rather than run a test with no directory.
        std::string tmpl = (fs::temp_directory_path() / "vorlix-logging-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload is used so that a failed removal cannot throw out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    // Binary mode keeps the bytes exact, so expected line endings compare one to one.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> file_names(const fs::path& dir) {
    // A set makes the comparison independent of the order the directory iterator yields entries.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A clock the test moves; read by the logging thread and the writer thread.
class TestClock {
public:
    // Keeps the time as a count of system_clock ticks in an atomic, so the test thread can set it
    // while other threads read it without a data race.
    explicit TestClock(system_clock::time_point t) : ns_(t.time_since_epoch().count()) {}
    void set(system_clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
    vorlix::log::Clock clock() {
        // The returned callable captures this, so the TestClock must outlive every logger or
        // writer that holds the clock.
        return [this] { return system_clock::time_point(system_clock::duration(ns_.load())); };
    }

private:
    std::atomic<system_clock::rep> ns_;
};

system_clock::time_point at(year_month_day day, system_clock::duration time_of_day) {
    // sys_days turns the calendar date into midnight UTC of that day, and the time of day is then
    // added to it.
    return sys_days{day} + time_of_day;
}

// ---- filter ----

struct Probe {
    Level level;
    const char* target;
    // Whether the filter built from the case's value must let this level and target through.
    bool enabled;
};

struct FilterCase {
    const char* name;
    const char* value;  // VORLIX_LOG; nullptr when unset
    std::vector<Probe> probes;
};

// The probes show the default used when the value is unset, malformed or not valid UTF-8: debug
// for vorlix_lib, warn for sql, info elsewhere. A target directive also covers targets below it,
// the longest matching prefix decides, and a bare level sets the level for targets that no
// directive matches. With only target directives, all other targets are off, and an empty value
// enables nothing.
TEST(LoggingFilter, EnvValueDecidesWhichEventsAreEnabled) {
    const std::vector<FilterCase> cases = {
        {"unset gives the default",
         nullptr,
         {{Level::Debug, "vorlix_lib::scheduler::engine", true},
          {Level::Trace, "vorlix_lib", false},
          {Level::Info, "sql::query", false},
          {Level::Warn, "sql::pool", true},
          {Level::Info, "vorlix_shell", true},
          {Level::Debug, "vorlix_shell", false}}},
        {"bare level for every target",
         "warn",
         {{Level::Error, "sql::pool", true},
          {Level::Warn, "vorlix_lib", true},
          {Level::Info, "vorlix_lib", false},
          {Level::Info, "gtk", false}}},
        {"target below a bare level",
         "vorlix_lib::db=error,info",
         {{Level::Error, "vorlix_lib::db", true},
          {Level::Warn, "vorlix_lib::db", false},
          {Level::Info, "vorlix_lib", true},
          {Level::Debug, "vorlix_lib::scheduler::engine", false},
          {Level::Info, "sql::query", true}}},
        {"one malformed directive: whole value ignored",
         "warn,vorlix_lib=loud",
         {{Level::Debug, "vorlix_lib", true}, {Level::Info, "sql::query", false}, {Level::Info, "gtk", true}}},
        {"invalid UTF-8: default",
         "warn\xff",
         {{Level::Debug, "vorlix_lib", true}, {Level::Info, "gtk", true}}},
        {"empty value enables nothing",
         "",
         {{Level::Error, "vorlix_lib", false}, {Level::Error, "sql::pool", false}}},
        {"only a target directive",
         "sql=info",
         {{Level::Info, "sql::query", true}, {Level::Debug, "sql::query", false}, {Level::Error, "vorlix_lib", false}}},
        {"longest prefix wins whatever the order",
         "vorlix_lib::overlay::window=error,vorlix_lib=warn,vorlix_lib::overlay=trace",
         {{Level::Trace, "vorlix_lib::overlay::monitors", true},
          {Level::Trace, "vorlix_lib::overlay", true},
          {Level::Warn, "vorlix_lib::overlay::window", false},
          {Level::Info, "vorlix_lib::db", false},
          {Level::Warn, "vorlix_lib::db", true}}},
        {"level names in any case, off, spaces around entries",
         " INFO , sql = Off ,,",
         {{Level::Info, "gtk", true}, {Level::Error, "sql::pool", false}}},
        {"last bare level wins",
         "error,debug",
         {{Level::Debug, "gtk", true}, {Level::Trace, "gtk", false}}},
        {"off everywhere but one target",
         "off,vorlix_lib::tray=warn",
         {{Level::Warn, "vorlix_lib::tray", true}, {Level::Error, "vorlix_lib", false}}},
    };
    for (const auto& c : cases) {
        const Filter filter = Filter::from_env_value(c.value);
        for (const auto& p : c.probes) {
            EXPECT_EQ(filter.enabled(p.level, p.target), p.enabled)
                << c.name << ": level " << static_cast<int>(p.level) << " target " << p.target;
        }
    }
}

TEST(LoggingFilter, MalformedValuesDoNotParse) {
    // Each of these fails: an unknown level name such as verbose or warning, an empty target or
    // level, or more than one '='; from_env_value falls back to the default for them.
    for (const char* bad : {"verbose", "info,=debug", "vorlix_lib=", "vorlix_lib=loud", "a=b=info",
                            "vorlix_lib=info=warn", "info,warning"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
    // Empty entries and lone commas parse, so an empty string or a comma gives a filter with no
    // directives.
    for (const char* good : {"", ",", "off", "TRACE", "vorlix_lib::db=debug,warn", "x=off"}) {
        EXPECT_TRUE(Filter::parse(good).has_value()) << good;
    }
}

TEST(LoggingFilter, NoColorValueDecidesColors) {
    // Colours stay on when NO_COLOR is unset, empty or not valid UTF-8, and a non-empty value such
    // as 1 turns them off.
    EXPECT_TRUE(vorlix::log::colors_from_env_value(nullptr));
    EXPECT_TRUE(vorlix::log::colors_from_env_value(""));
    EXPECT_TRUE(vorlix::log::colors_from_env_value("\xff"));
    EXPECT_FALSE(vorlix::log::colors_from_env_value("1"));
}

// Restores an environment variable on scope exit.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before setenv, because the pointer getenv returned
        // may not stay valid once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so callers pass string literals that outlive the guard.
    const char* name_;
    std::optional<std::string> old_;
};

// from_env and colors_from_env read the variables at the time of the call, so each block sees the
// value its ScopedEnv set.
TEST(LoggingFilter, ReadsTheEnvironment) {
    {
        ScopedEnv log("VORLIX_LOG", "warn");
        EXPECT_FALSE(Filter::from_env().enabled(Level::Info, "vorlix_lib"));
    }
    {
        ScopedEnv log("VORLIX_LOG", nullptr);
        EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "vorlix_lib"));
    }
    {
        ScopedEnv color("NO_COLOR", "1");
        EXPECT_FALSE(vorlix::log::colors_from_env());
    }
    {
        ScopedEnv color("NO_COLOR", "");
        EXPECT_TRUE(vorlix::log::colors_from_env());
    }
}

// ---- line formats ----

struct LineCase {
    system_clock::time_point time;
    Level level;
    const char* target;
    const char* message;
    // Expected text for the daily file, which includes the target, for plain stdout, which leaves
    // it out, and for coloured stdout, which wraps the timestamp and level in ANSI escape
    // sequences.
    const char* file_line;
    const char* plain_line;
    const char* color_line;
};

// Timestamps are UTC with six fractional digits and a Z, and the level is right-aligned to five
// characters, so INFO and WARN get a leading space. A multi-line message is written as it is, with
// a single trailing newline.
TEST(LoggingFormat, FileAndStdoutLines) {
    const std::vector<LineCase> cases = {
        {at(2026y / 3 / 1, 8h + 15min + 2s + 123456us), Level::Info, "vorlix_lib",
         "vorlix starting, data dir = /home/user/.local/share/app.vorlix.desktop",
         "2026-03-01T08:15:02.123456Z  INFO vorlix_lib: vorlix starting, data dir = "
         "/home/user/.local/share/app.vorlix.desktop\n",
         "2026-03-01T08:15:02.123456Z  INFO vorlix starting, data dir = /home/user/.local/share/app.vorlix.desktop\n",
         "\x1b[2m2026-03-01T08:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m vorlix starting, data dir = "
         "/home/user/.local/share/app.vorlix.desktop\n"},
        // Sub-microsecond digits are cut, not rounded up into the next day.
        {at(2026y / 3 / 1, 23h + 59min + 59s + 999999999ns), Level::Error, "vorlix_lib::db",
         "migration failed:\nchecksum mismatch",
         "2026-03-01T23:59:59.999999Z ERROR vorlix_lib::db: migration failed:\nchecksum mismatch\n",
         "2026-03-01T23:59:59.999999Z ERROR migration failed:\nchecksum mismatch\n",
         "\x1b[2m2026-03-01T23:59:59.999999Z\x1b[0m \x1b[31mERROR\x1b[0m migration failed:\nchecksum mismatch\n"},
        {at(2026y / 3 / 2, 1us), Level::Warn, "vorlix_lib::tray", "tray install failed: no tray",
         "2026-03-02T00:00:00.000001Z  WARN vorlix_lib::tray: tray install failed: no tray\n",
         "2026-03-02T00:00:00.000001Z  WARN tray install failed: no tray\n",
         "\x1b[2m2026-03-02T00:00:00.000001Z\x1b[0m \x1b[33m WARN\x1b[0m tray install failed: no tray\n"},
        {at(2026y / 3 / 2, 10h), Level::Debug, "vorlix_lib::scheduler::engine", "scheduler: reminders changed, rebuilding",
         "2026-03-02T10:00:00.000000Z DEBUG vorlix_lib::scheduler::engine: scheduler: reminders changed, rebuilding\n",
         "2026-03-02T10:00:00.000000Z DEBUG scheduler: reminders changed, rebuilding\n",
         "\x1b[2m2026-03-02T10:00:00.000000Z\x1b[0m \x1b[34mDEBUG\x1b[0m scheduler: reminders changed, rebuilding\n"},
        {at(2026y / 3 / 2, 10h + 1s), Level::Trace, "sql::query", "select 1",
         "2026-03-02T10:00:01.000000Z TRACE sql::query: select 1\n", "2026-03-02T10:00:01.000000Z TRACE select 1\n",
         "\x1b[2m2026-03-02T10:00:01.000000Z\x1b[0m \x1b[35mTRACE\x1b[0m select 1\n"},
    };

    TempDir plain_dir;
    TempDir color_dir;
    // The clock starts at the first case's time, so the day file a logger opens on construction is
    // that case's day.
    TestClock clock(cases.front().time);
    std::vector<std::string> plain_out;
    std::vector<std::string> color_out;
    {
        // Everything down to trace is on except the vorlix_lib::hidden target, which is switched
        // off.
        Logger plain(plain_dir.path(),
                     LoggerOptions{.filter = *Filter::parse("trace,vorlix_lib::hidden=off"),
                                   .clock = clock.clock(),
                                   .color = false,
                                   .stdout_sink = [&](std::string_view l) { plain_out.emplace_back(l); }});
        Logger colored(color_dir.path(),
                       LoggerOptions{.filter = *Filter::parse("trace,vorlix_lib::hidden=off"),
                                     .clock = clock.clock(),
                                     .color = true,
                                     .stdout_sink = [&](std::string_view l) { color_out.emplace_back(l); }});
        for (const auto& c : cases) {
            clock.set(c.time);
            plain.log(c.level, c.target, c.message);
            colored.log(c.level, c.target, c.message);
            // Disabled events reach neither output.
            plain.log(Level::Error, "vorlix_lib::hidden", "hidden");
            colored.log(Level::Error, "vorlix_lib::hidden", "hidden");
            // Each line goes to the file of its own day.
            plain.flush();
            colored.flush();
        }
    }

    std::string day1;
    std::string day2;
    ASSERT_EQ(plain_out.size(), cases.size());
    ASSERT_EQ(color_out.size(), cases.size());
    // The first two cases fall on the first day and the rest on the next, so the expected file
    // contents split at index 2.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plain_out[i], cases[i].plain_line);
        EXPECT_EQ(color_out[i], cases[i].color_line);
        (i < 2 ? day1 : day2) += cases[i].file_line;
    }
    // Both directories must hold the same uncoloured text, because the color option affects only
    // the stdout lines.
    for (const fs::path& dir : {plain_dir.path(), color_dir.path()}) {
        EXPECT_EQ(file_names(dir), (std::set<std::string>{"vorlix.log.2026-03-01", "vorlix.log.2026-03-02"}));
        EXPECT_EQ(read_file(dir / "vorlix.log.2026-03-01"), day1);
        EXPECT_EQ(read_file(dir / "vorlix.log.2026-03-02"), day2);
    }
}

// ---- daily file ----

TEST(LoggingRollingFile, SwitchesFileAtUtcMidnightAndKeepsTheOldOne) {
    TempDir dir;
    // Starts a tenth of a second before UTC midnight, so the next set crosses into the following
    // day.
    TestClock clock(at(2026y / 3 / 1, 23h + 59min + 59s + 900ms));
    vorlix::log::RollingFileWriter writer(dir.path(), "vorlix.log", clock.clock());
    // The current day's file exists as soon as the writer does.
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"vorlix.log.2026-03-01"});

    // This line stays in the first day's file, and the writer does not touch that file again after
    // the switch.
    writer.write("before midnight\n");
    clock.set(at(2026y / 3 / 2, 1us));
    writer.write("after midnight\n");
    writer.write("later\n");

    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"vorlix.log.2026-03-01", "vorlix.log.2026-03-02"}));
    EXPECT_EQ(read_file(dir.path() / "vorlix.log.2026-03-01"), "before midnight\n");
    EXPECT_EQ(read_file(dir.path() / "vorlix.log.2026-03-02"), "after midnight\nlater\n");
}

TEST(LoggingRollingFile, RestartOnTheSameDayAppends) {
    TempDir dir;
    TestClock clock(at(2026y / 3 / 1, 8h));
    {
        // The second writer on the same day appends to the existing file, so the first run's line
        // stays ahead of the second.
        vorlix::log::RollingFileWriter first(dir.path(), "vorlix.log", clock.clock());
        first.write("first run\n");
    }
    clock.set(at(2026y / 3 / 1, 20h));
    {
        vorlix::log::RollingFileWriter second(dir.path(), "vorlix.log", clock.clock());
        second.write("second run\n");
    }
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"vorlix.log.2026-03-01"});
    EXPECT_EQ(read_file(dir.path() / "vorlix.log.2026-03-01"), "first run\nsecond run\n");
}

TEST(LoggingRollingFile, MissingDirectoryLosesLinesUntilItExists) {
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    TestClock clock(at(2026y / 3 / 1, 8h));
    // The writer does not create a missing directory: it reports not open, drops lines, and opens
    // the file on a later write once the directory exists.
    vorlix::log::RollingFileWriter writer(logs, "vorlix.log", clock.clock());
    EXPECT_FALSE(writer.is_open());
    writer.write("lost\n");
    EXPECT_FALSE(fs::exists(logs));

    fs::create_directory(logs);
    writer.write("kept\n");
    EXPECT_EQ(read_file(logs / "vorlix.log.2026-03-01"), "kept\n");
}

// ---- queue ----

TEST(LoggingQueue, FullQueueDropsNewLinesWithoutWaiting) {
    constexpr std::size_t kCapacity = 3;
    std::vector<std::string> received;  // touched by the writer thread until flush/destruction
    std::promise<void> entered;
    std::promise<void> release;
    // A shared_future lets the sink, on the writer thread, wait for the release that the test
    // thread sends.
    std::shared_future<void> released = release.get_future().share();
    // Read and written only by the writer thread.
    bool first = true;
    std::vector<bool> pushed;
    {
        vorlix::log::NonBlockingWriter writer(
            [&](std::string_view line) {
                received.emplace_back(line);
                // Only the first line blocks: it signals entered and then holds the writer thread
                // inside the sink until release.
                if (first) {
                    first = false;
                    entered.set_value();
                    released.wait();
                }
            },
            kCapacity);
        ASSERT_TRUE(writer.try_push("0"));
        entered.get_future().wait();  // the writer thread is now stuck in the sink

        // Would hang here if pushing waited for the sink.
        for (int i = 1; i <= 8; ++i) pushed.push_back(writer.try_push(std::to_string(i)));
        EXPECT_EQ(writer.dropped(), 8 - kCapacity);

        release.set_value();
        // flush returns only after the queued lines have passed through the sink, so received is
        // complete when it is read.
        writer.flush();
        EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "2", "3"}));
        // Room again once drained.
        EXPECT_TRUE(writer.try_push("9"));
    }
    // Checked after the block, once the writer has been destroyed and its thread no longer touches
    // the vectors.
    EXPECT_EQ(pushed, (std::vector<bool>{true, true, true, false, false, false, false, false}));
    EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "2", "3", "9"}));
}

TEST(LoggingQueue, DestructionDrainsEverythingInOrder) {
    std::vector<std::string> received;
    {
        // The capacity equals the number of lines, so no push can fail, and the destructor must
        // deliver all of them in push order.
        vorlix::log::NonBlockingWriter writer([&](std::string_view line) { received.emplace_back(line); }, 1000);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.try_push(std::to_string(i)));
    }
    ASSERT_EQ(received.size(), 1000U);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
}

// Four threads log 500 lines each; the file must hold every line whole and each thread's lines in
// the order that thread logged them, however the threads interleave.
TEST(LoggingQueue, ConcurrentThreadsKeepLinesWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    TempDir dir;
    std::vector<std::string> out;  // the logger serialises calls of its stdout sink
    Logger logger(dir.path(), LoggerOptions{.color = false,
                                            .stdout_sink = [&](std::string_view l) { out.emplace_back(l); }});
    {
        // The jthreads join at the end of this block, so all logging has finished before flush.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i) logger.log(Level::Info, "vorlix_lib", fmt::format("t{} n{}", t, i));
            });
        }
    }
    logger.flush();
    EXPECT_EQ(logger.dropped(), 0U);

    ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kLines));
    // Each captured line has exactly one newline, at its end, so no two lines were merged or
    // split.
    for (const auto& line : out) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

    const auto names = file_names(dir.path());
    // All lines land in a single day file.
    ASSERT_EQ(names.size(), 1U);
    std::istringstream lines(read_file(dir.path() / *names.begin()));
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1;
        int n = -1;
        const auto pos = line.find(" INFO vorlix_lib: t");
        ASSERT_NE(pos, std::string::npos) << line;
        // Reads the thread index and sequence number from the message part of the file line.
        ASSERT_EQ(std::sscanf(line.c_str() + pos, " INFO vorlix_lib: t%d n%d", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread's numbers must come back as 0, 1, 2 and so on with no gap or swap.
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// ---- process-wide logger ----

// Counts how often it is formatted, to see that filtered events are never formatted.
struct FormatCounter {
    // Incremented in format, so an unchanged count shows that the arguments of a filtered event
    // were never formatted.
    int* count;
};

}  // namespace

// Specialised outside the anonymous namespace because fmt::formatter has to be specialised in
// namespace fmt; it reuses the string_view formatter to print the word counted.
template <>
struct fmt::formatter<FormatCounter> : fmt::formatter<std::string_view> {
    auto format(const FormatCounter& c, format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

// install_for_tests swaps in the given logger and returns the one it replaced, and that logger is
// put back before the test ends. Under the default filter, sql::query at debug and vorlix_lib at
// trace are off, while vorlix_lib at debug is on.
TEST(LoggingGlobal, FreeFunctionsFormatThroughTheInstalledLogger) {
    TempDir dir;
    std::vector<std::string> out;
    Logger logger(dir.path(), LoggerOptions{.color = false,
                                            .stdout_sink = [&](std::string_view l) { out.emplace_back(l); }});
    Logger* previous = vorlix::log::install_for_tests(&logger);

    int formatted = 0;
    vorlix::log::info("vorlix_lib", "vorlix starting, data dir = {}", "/data");
    vorlix::log::debug("sql::query", "query {}", FormatCounter{&formatted});
    vorlix::log::debug("vorlix_lib", "probe {}", FormatCounter{&formatted});
    // The context is printed before the cause, separated by a colon, as the third expected line
    // shows.
    const vorlix::Error err = vorlix::Error("no watcher").context("indicator failed");
    vorlix::log::warn("vorlix_lib::tray", "tray install failed: {}", err);
    vorlix::log::error("vorlix_lib::db", "plain");
    vorlix::log::trace("vorlix_lib", "too verbose {}", FormatCounter{&formatted});

    vorlix::log::install_for_tests(previous);
    // Once the previous logger is back, this line does not reach the local sink, so out keeps four
    // lines.
    vorlix::log::info("vorlix_lib", "after uninstall");

    EXPECT_EQ(formatted, 1);  // only the enabled debug event was formatted
    ASSERT_EQ(out.size(), 4U);
    EXPECT_TRUE(out[0].ends_with("  INFO vorlix starting, data dir = /data\n")) << out[0];
    EXPECT_TRUE(out[1].ends_with(" DEBUG probe counted\n")) << out[1];
    EXPECT_TRUE(out[2].ends_with("  WARN tray install failed: indicator failed: no watcher\n")) << out[2];
    EXPECT_TRUE(out[3].ends_with(" ERROR plain\n")) << out[3];
}

// init_logging installs a logger only on its first call, and a later call with another directory
// keeps that logger and creates nothing there. The test skips when a logger is already installed,
// because it needs to make the first install itself.
TEST(LoggingGlobal, InitLoggingInstallsOnce) {
    if (vorlix::log::current() != nullptr) GTEST_SKIP() << "a logger is already installed in this process";
    TempDir first;
    TempDir second;
    // With VORLIX_LOG unset the default filter applies, which lets vorlix_lib info through.
    ScopedEnv log("VORLIX_LOG", nullptr);
    ScopedEnv color("NO_COLOR", "1");

    vorlix::log::init_logging(first.path());
    Logger* installed = vorlix::log::current();
    ASSERT_NE(installed, nullptr);
    vorlix::log::info("vorlix_lib", "vorlix starting, data dir = {}", "/data");
    vorlix::log::init_logging(second.path());
    EXPECT_EQ(vorlix::log::current(), installed);
    vorlix::log::info("vorlix_lib", "second call");
    // Flushed before the files are read.
    installed->flush();

    EXPECT_TRUE(fs::is_empty(second.path()));
    // Usually one file; two if the test ran across a UTC midnight.
    std::string content;
    for (const auto& name : file_names(first.path())) {
        EXPECT_TRUE(name.starts_with("vorlix.log.20")) << name;
        content += read_file(first.path() / name);
    }
    EXPECT_NE(content.find("Z  INFO vorlix_lib: vorlix starting, data dir = /data\n"), std::string::npos) << content;
    EXPECT_NE(content.find("Z  INFO vorlix_lib: second call\n"), std::string::npos) << content;
}

}  // namespace
