/*
 * Implements the logger declared in logging.hpp: directive parsing and prefix matching for the
 * filter, a file writer that reopens per UTC day, a bounded queue drained by its own thread, and
 * the process-wide logger that GLib's messages also reach. Logger::log formats each accepted event
 * twice: a plain line with the target is pushed to the queue, whose sink writes it to the
 * RollingFileWriter on the queue's thread, and a shorter line, coloured or not, goes straight to
 * the stdout sink under a mutex. init_logging builds the logger once, publishes it through an
 * atomic pointer that current() reads, and routes GLib's writer through glib_writer.
 */
#include "logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "strings.hpp"

namespace vorlix::log {

namespace {

// Indexed by Level; every field is five characters wide (" WARN", " INFO") so the message columns
// line up.
constexpr std::array<std::string_view, 5> kLevelFields{"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 5> kLevelNames{"error", "warn", "info", "debug", "trace"};
// Red, yellow, green, blue, magenta.
constexpr std::array<std::string_view, 5> kLevelColors{"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                                       "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Error is 0 and Trace is 4, so a level passes when its rank is at most the maximum: a maximum of
// 2 (info) lets Error, Warn and Info through.
int rank(Level level) { return static_cast<int>(level); }

// A level name or "off", any case; the result is the most verbose rank let through.
std::optional<int> parse_max(std::string_view word) {
    // -1 is below every rank, so "off" lets nothing through.
    if (equals_ignoring_ascii_case(word, "off")) return -1;
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (equals_ignoring_ascii_case(word, kLevelNames[i])) return static_cast<int>(i);
    }
    // An unknown word makes Filter::parse reject the whole value.
    return std::nullopt;
}

bool valid_utf8(const char* s) { return g_utf8_validate(s, -1, nullptr) != 0; }

// Whole days since the Unix epoch in UTC, rounded down: 1970-01-02T00:00:00Z gives 1, and the
// number changes exactly at UTC midnight.
std::int64_t utc_day(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Turns a day number back into a civil date: 0 gives "1970-01-01", 1 gives "1970-01-02".
std::string format_day(std::int64_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ, truncated (not rounded) to the microsecond.
std::string format_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t);
    const auto day = floor<days>(us);
    // The time since that day's midnight, split into hours, minutes, seconds and a microsecond
    // remainder printed as six digits.
    const hh_mm_ss hms{us - day};
    std::string out = format_day(day.time_since_epoch().count());
    fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}.{:06}Z", hms.hours().count(), hms.minutes().count(),
                   hms.seconds().count(), hms.subseconds().count());
    return out;
}

void write_process_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing after every line keeps output immediate even when stdout is a pipe or file, where
    // it would otherwise be buffered.
    std::fflush(stdout);
}

// Null until init_logging or install_for_tests stores one; acquire and release orderings make the
// logger's construction visible to threads that load it.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

// ---- Filter ----

std::optional<Filter> Filter::parse(std::string_view text) {
    // Starts with no target directives and the bare maximum off, so text holding only commas and
    // spaces yields a filter that enables nothing.
    Filter filter;
    while (true) {
        const auto comma = text.find(',');
        // substr with npos takes the rest of the text; empty entries such as those in
        // "info,,warn," are skipped.
        const std::string_view entry = trim_ascii_space(text.substr(0, comma));
        if (!entry.empty()) {
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                const auto max = parse_max(entry);
                if (!max) return std::nullopt;
                filter.bare_max_ = *max;  // the last bare level given wins
            } else {
                const std::string_view prefix = trim_ascii_space(entry.substr(0, eq));
                const std::string_view word = trim_ascii_space(entry.substr(eq + 1));
                // Rejects "=info" and "a=b=c"; a duplicate prefix is kept and the later one wins
                // in enabled.
                if (prefix.empty() || word.find('=') != std::string_view::npos) return std::nullopt;
                const auto max = parse_max(word);
                if (!max) return std::nullopt;
                filter.targets_.push_back({std::string(prefix), *max});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

Filter Filter::default_filter() {
    Filter filter;
    filter.bare_max_ = rank(Level::Info);
    filter.targets_.push_back({"vorlix_lib", rank(Level::Debug)});
    filter.targets_.push_back({"sql", rank(Level::Warn)});
    return filter;
}

Filter Filter::from_env_value(const char* value) {
    // Invalid UTF-8 or any malformed directive falls back to the whole default, never a partial
    // filter.
    if (value == nullptr || !valid_utf8(value)) return default_filter();
    return parse(value).value_or(default_filter());
}

Filter Filter::from_env() { return from_env_value(std::getenv("VORLIX_LOG")); }

// The longest matching prefix decides: with the default filter, "vorlix_lib::db" gets Debug and
// "sql" gets Warn. The match is a plain string prefix, so "sqlite" also matches "sql".
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& d : targets_) {
        // ">=" so that of two equal prefixes the later one wins.
        if (target.starts_with(d.prefix) && (best == nullptr || d.prefix.size() >= best->prefix.size())) best = &d;
    }
    return rank(level) <= (best != nullptr ? best->max : bare_max_);
}

bool colors_from_env_value(const char* value) {
    // Colours stay on when NO_COLOR is unset, empty or not valid UTF-8; any other value turns them
    // off.
    return value == nullptr || *value == '\0' || !valid_utf8(value);
}

bool colors_from_env() { return colors_from_env_value(std::getenv("NO_COLOR")); }

// ---- RollingFileWriter ----

RollingFileWriter::RollingFileWriter(std::filesystem::path dir, std::string prefix, Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
    // A failed first open leaves fd_ at -1, which Logger reports through file_opened().
    open_for(utc_day(clock_()));
}

RollingFileWriter::~RollingFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// day_ is recorded even when the open fails, and write retries whenever fd_ is negative.
void RollingFileWriter::open_for(std::int64_t day) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    day_ = day;
    // Building the path can throw (allocation), which must not leave this noexcept function.
    try {
        const auto path = dir_ / (prefix_ + "." + format_day(day));
        // O_APPEND puts every write at the end of the file; O_CLOEXEC keeps the descriptor out of
        // child processes; 0644 is still reduced by the umask.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } catch (...) {
        fd_ = -1;
    }
}

void RollingFileWriter::write(std::string_view line) noexcept {
    std::int64_t day = day_;
    try {
        // A throwing clock keeps the current day, so the line still goes to the open file.
        day = utc_day(clock_());
    } catch (...) {
    }
    // A file that could not be opened is tried again, so logging resumes once the directory is back.
    if (day != day_ || fd_ < 0) open_for(day);
    if (fd_ < 0) return;
    // Loops over partial writes; EINTR retries, and any other error loses the rest of the line.
    while (!line.empty()) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ---- NonBlockingWriter ----

NonBlockingWriter::NonBlockingWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

NonBlockingWriter::~NonBlockingWriter() {
    // The stop request wakes run, which drains what is queued before returning, so join waits for
    // those lines to reach the sink.
    thread_.request_stop();
    thread_.join();
}

bool NonBlockingWriter::try_push(std::string line) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        // Dropped lines are counted but never counted as accepted, so flush does not wait for
        // them.
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        was_empty = queue_.empty();
        queue_.push_back(std::move(line));
        ++accepted_;
    }
    // The writer thread only sleeps on an empty queue, so only the first line needs to wake it.
    if (was_empty) wake_.notify_one();
    return true;
}

std::uint64_t NonBlockingWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void NonBlockingWriter::flush() {
    std::unique_lock lock(mutex_);
    // Only lines accepted before this call are waited for; lines pushed later do not keep it
    // waiting.
    const std::uint64_t target = accepted_;
    done_.wait(lock, [&] { return written_ >= target; });
}

void NonBlockingWriter::run(std::stop_token stop) {
    std::deque<std::string> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // Returns when a line is queued or a stop is requested; with the stop token the wait
            // cannot sleep through a stop.
            wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            // After a stop request the queue is still drained; the thread ends once it is empty.
            if (queue_.empty()) return;
            // Swapping moves every queued line out at once and leaves the queue empty, so pushers
            // never wait on the sink while this thread writes.
            batch.swap(queue_);
        }
        for (const std::string& line : batch) {
            try {
                sink_(line);
            } catch (...) {
                // A sink that throws loses that line; the thread goes on.
            }
        }
        const std::size_t count = batch.size();
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            // Lines whose sink threw are counted too, so flush cannot wait forever on them.
            written_ += count;
        }
        done_.notify_all();
    }
}

// ---- Logger ----

Logger::Logger(const std::filesystem::path& logs_dir, LoggerOptions options)
    : filter_(std::move(options.filter)),
      clock_(std::move(options.clock)),
      color_(options.color),
      stdout_sink_(options.stdout_sink ? std::move(options.stdout_sink) : write_process_stdout),
      file_(logs_dir, "vorlix.log", clock_),
      file_opened_(file_.is_open()),
      file_queue_([this](std::string_view line) { file_.write(line); }, options.queue_capacity) {}

void Logger::log(Level level, std::string_view target, std::string_view message) noexcept {
    if (!filter_.enabled(level, target)) return;
    try {
        // One timestamp serves both outputs, so the file and stdout lines agree.
        const std::string time = format_time(clock_());
        const std::string_view field = kLevelFields[static_cast<std::size_t>(level)];

        // The file line carries the target and the stdout line does not; a full queue drops the
        // file line without notice.
        file_queue_.try_push(fmt::format("{} {} {}: {}\n", time, field, target, message));

        const std::string out =
            color_ ? fmt::format("{}{}{} {}{}{} {}\n", kDim, time, kReset,
                                 kLevelColors[static_cast<std::size_t>(level)], field, kReset, message)
                   : fmt::format("{} {} {}\n", time, field, message);
        std::lock_guard lock(stdout_mutex_);
        stdout_sink_(out);
    } catch (...) {
        // Logging never fails for the caller; the line is lost.
    }
}

// ---- process-wide logger ----

Logger* current() noexcept { return g_logger.load(std::memory_order_acquire); }

// The exchange returns the previous logger so the test can put it back.
Logger* install_for_tests(Logger* logger) noexcept { return g_logger.exchange(logger, std::memory_order_acq_rel); }

namespace {

// GLib's (and so GTK's and WebKit's) messages join the same logger, under "glib::<domain>".
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    Logger* logger = current();
    // Once a writer is set, GLib's messages reach only this function, so a missing logger is
    // reported as unhandled.
    if (logger == nullptr) return G_LOG_WRITER_UNHANDLED;
    std::string_view message;
    std::string target = "glib";
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        // A length of -1 marks a NUL-terminated string; binary fields are ignored, and a missing
        // MESSAGE logs an empty message.
        if (fields[i].length != -1 || fields[i].value == nullptr) continue;  // only text fields
        const auto* value = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = value;
        else if (key == "GLIB_DOMAIN") target = std::string("glib::") + value;
    }
    // ERROR and CRITICAL map to Error, WARNING to Warn, MESSAGE and INFO to Info, and DEBUG or
    // anything else to Debug.
    Level level = Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING) level = Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = Level::Info;
    if (logger->enabled(level, target)) logger->log(level, target, message);
    // Handled is returned even when the filter rejected the message, so GLib writes nothing of its
    // own.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void init_logging(const std::filesystem::path& logs_dir) {
    static std::once_flag once;
    // call_once makes later calls, including those with another directory, do nothing.
    std::call_once(once, [&] {
        try {
            auto logger = std::make_unique<Logger>(
                logs_dir, LoggerOptions{.filter = Filter::from_env(), .color = colors_from_env()});
            if (!logger->file_opened()) {
                // No error result to give: carry on with standard output (the file is retried on
                // each write) and say so once.
                fmt::print(stderr, "vorlix: cannot open a log file in {}; logging to standard output only\n",
                           logs_dir.string());
            }
            Logger* expected = nullptr;
            // Lives, with its writer thread, until the process ends: never destroyed.
            if (g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) logger.release();
            g_log_set_writer_func(glib_writer, nullptr, nullptr);
        } catch (...) {
            // Could not even start the writer thread: the process runs without logging.
        }
    });
}

namespace detail {

void vemit(Logger& logger, Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept {
    try {
        // Errors from formatting or allocation are swallowed here, so the event templates never
        // throw into the caller.
        const std::string message = fmt::vformat(format, args);
        logger.log(level, target, message);
    } catch (...) {
    }
}

}  // namespace detail

}  // namespace vorlix::log
