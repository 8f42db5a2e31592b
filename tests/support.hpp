#pragma once
// Shared test fixtures: temporary directories, databases, captured log lines, waiting.

#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "dispatcher.hpp"
#include "logging.hpp"

namespace vorlix::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorlix-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Installs a logger for the test's lifetime and keeps the standard-output lines it writes
// (no colours, so they compare as plain text).
class LogCapture {
public:
    // The program's default filter unless a directive text is given.
    explicit LogCapture(std::optional<std::string_view> filter = std::nullopt)
        : logger_(dir_.path(), options(filter, this)), previous_(log::install_for_tests(&logger_)) {}
    ~LogCapture() { log::install_for_tests(previous_); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines without their time stamp: "LEVEL message".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            const auto space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }
    bool contains(std::string_view text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static log::LoggerOptions options(std::optional<std::string_view> filter, LogCapture* self) {
        log::LoggerOptions o;
        o.filter = filter ? *log::Filter::parse(*filter) : log::Filter::default_filter();
        o.color = false;
        o.stdout_sink = [self](std::string_view line) {
            std::lock_guard lock(self->mutex_);
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            self->lines_.push_back(std::move(text));
        };
        return o;
    }

    TempDir dir_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log::Logger logger_;
    log::Logger* previous_;
};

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

// A migrated and seeded database in `dir`; no test can go on without one.
inline sql::Pool open_db(const std::filesystem::path& dir) {
    auto pool = db::init_db(dir);
    if (!pool) {
        ADD_FAILURE() << pool.error().chain();
        std::abort();
    }
    return std::move(*pool);
}

// Waits on the calling thread until `pred` holds; false when the timeout comes first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A command's answer as the page receives it.
struct Answer {
    bool resolved = false;
    std::string json;
    bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.resolved ? "resolved " : "rejected ") << a.json;
}
inline const Answer kNull{true, "null"};

// Calls a command the way a page in the settings window does and waits for its answer.
inline Answer call_command(Dispatcher& dispatcher, std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto done = answer->get_future();
    dispatcher.dispatch(Call{std::move(name), std::move(args), "settings", Responder([answer](bool resolved, std::string json) {
                                 answer->set_value(Answer{resolved, std::move(json)});
                             })});
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer{false, "no answer"};
    return done.get();
}

// What a dismissal and its undo write into a `firings` row.
struct DismissalRow {
    std::optional<std::string> dismissed_at;
    std::optional<std::string> method;
    std::optional<std::string> undone_at;
    bool operator==(const DismissalRow&) const = default;
};

// The dismissal columns of the firing, or nothing when there is no such row.
inline std::optional<DismissalRow> dismissal_row(const sql::Pool& pool, std::int64_t firing_id) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto row = (*conn)->fetch_optional<DismissalRow>(
        "SELECT dismissed_at, dismissal_method, undone_at FROM firings WHERE id = ?1", {sql::bind(firing_id)},
        [](const sql::Row& r) -> Result<DismissalRow> {
            VX_TRY(auto d, r.get_opt_text("dismissed_at"));
            VX_TRY(auto m, r.get_opt_text("dismissal_method"));
            VX_TRY(auto u, r.get_opt_text("undone_at"));
            return DismissalRow{d, m, u};
        });
    return row ? *row : std::nullopt;
}

// A reminder named "r" on the default style; its id, or 0 when the insert failed.
inline std::int64_t add_reminder(const sql::Pool& pool, const std::string& cron, int enabled = 1) {
    auto done = pool.execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, enabled, created_at, updated_at) "
        "VALUES ('r', ?1, 1, ?2, 't', 't')",
        {sql::bind(cron), sql::bind(enabled)});
    EXPECT_TRUE(done) << done.error().chain();
    return done ? done->last_insert_rowid : 0;
}

}  // namespace vorlix::testing
