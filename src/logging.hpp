#pragma once
// Process-wide structured logging. Every event has a level, a target (the module path of
// the code that logs) and a message; one filter decides per target what is written. Accepted
// events go to a daily log file, through a lossy queue drained by a writer thread so that
// logging never waits for the disk, and to standard output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorlix::log {

// From most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// Wall-clock source; injectable so tests can pin the time and cross midnights.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

// Per-target filter: comma-separated directives, each a bare level ("warn", or "off") for
// every target, or "target_prefix=level". The target directive with the longest matching
// prefix wins; otherwise the bare level; with neither, nothing is enabled.
class Filter {
public:
    // nullopt when any directive is malformed: a bad value is never partly applied.
    static std::optional<Filter> parse(std::string_view text);
    // INFO for everything, DEBUG for our own targets, WARN for the SQL layer.
    static Filter default_filter();
    // VORLIX_LOG when set, valid UTF-8 and fully parseable; otherwise the default.
    static Filter from_env();
    // The same decision for a value as getenv returns it (nullptr: unset).
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    // Most verbose level let through, as an index into Level; kOff lets nothing through.
    static constexpr int kOff = -1;
    struct Directive {
        std::string prefix;
        int max;
    };
    std::vector<Directive> targets_;
    int bare_max_ = kOff;
};

// Colours on standard output unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool colors_from_env();
bool colors_from_env_value(const char* value);

// Appends lines to "<prefix>.<UTC date YYYY-MM-DD>" in a directory, switching to the new
// day's file on the first write after a UTC midnight. Old files are left in place.
// Not thread-safe: one thread (the queue's writer thread) owns it.
class RollingFileWriter {
public:
    RollingFileWriter(std::filesystem::path dir, std::string prefix, Clock clock);
    ~RollingFileWriter();
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // A line that cannot be written is lost; this never throws.
    void write(std::string_view line) noexcept;
    bool is_open() const { return fd_ >= 0; }

private:
    void open_for(std::int64_t day) noexcept;

    std::filesystem::path dir_;
    std::string prefix_;
    Clock clock_;
    int fd_ = -1;
    std::int64_t day_ = 0;  // days since the epoch of the open file (or of the failed attempt)
};

// A bounded, lossy queue of lines drained in order by one dedicated thread into a sink.
// Pushing never waits for the sink: a full queue drops the new line.
class NonBlockingWriter {
public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t kDefaultCapacity = 128000;

    explicit NonBlockingWriter(Sink sink, std::size_t capacity = kDefaultCapacity);
    // Drains what is queued, then stops the thread.
    ~NonBlockingWriter();
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // False when the queue was full and the line was dropped.
    bool try_push(std::string line);
    std::uint64_t dropped() const;
    // Waits until every line accepted before the call has gone through the sink (tests).
    void flush();

private:
    void run(std::stop_token stop);

    Sink sink_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;   // writer thread: lines queued or stop requested
    std::condition_variable_any done_;   // flush(): lines went through the sink
    std::deque<std::string> queue_;
    std::uint64_t accepted_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    std::jthread thread_;  // last: starts after, and is joined before, the state above
};

struct LoggerOptions {
    Filter filter = Filter::default_filter();
    Clock clock = system_clock();
    bool color = true;
    std::size_t queue_capacity = NonBlockingWriter::kDefaultCapacity;
    // Receives each standard-output line, one call per line; empty means the process's stdout.
    std::function<void(std::string_view)> stdout_sink{};
};

class Logger {
public:
    // The file output writes "vorlix.log.<date>" files in logs_dir.
    Logger(const std::filesystem::path& logs_dir, LoggerOptions options = {});
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    // Never fails for the caller: an output that cannot write loses the line.
    void log(Level level, std::string_view target, std::string_view message) noexcept;

    // Waits until the file output has written every line queued so far (tests).
    void flush() { file_queue_.flush(); }
    std::uint64_t dropped() const { return file_queue_.dropped(); }
    // Whether the first log file could be opened at construction.
    bool file_opened() const { return file_opened_; }

private:
    Filter filter_;
    Clock clock_;
    bool color_;
    std::function<void(std::string_view)> stdout_sink_;
    std::mutex stdout_mutex_;  // one whole line per write: lines of threads never interleave
    RollingFileWriter file_;
    bool file_opened_;
    NonBlockingWriter file_queue_;  // after file_: its thread stops before the file closes
};

// Builds the logger from VORLIX_LOG and NO_COLOR with its file output in logs_dir and installs
// it as the process-wide logger for the rest of the process. Only the first call has effect.
void init_logging(const std::filesystem::path& logs_dir);

// The installed logger, or nullptr before init_logging.
Logger* current() noexcept;

// Tests: installs `logger` (not owned; nullptr uninstalls) and returns the previous one. The
// caller keeps it alive until it has put the previous one back and no thread logs through it.
Logger* install_for_tests(Logger* logger) noexcept;

namespace detail {
void vemit(Logger& logger, Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept;
}

// Formats and logs through the installed logger; the filter is checked before formatting and
// nothing happens while no logger is installed.
template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    Logger* logger = current();
    if (logger == nullptr || !logger->enabled(level, target)) return;
    detail::vemit(*logger, level, target, format, fmt::make_format_args(args...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace vorlix::log
