#include "sql/sqlite.hpp"

#include <sqlite3.h>

#include "logging.hpp"

namespace vorlix::sql {

namespace {

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

Error mismatch(std::string_view column, const char* expected, int found) {
    return Error::format("column `{}`: mismatched types; expected {}, found {}", column, expected,
                         storage_class_name(found));
}

// Slow statements are worth a warning; everything else is only traced.
constexpr auto kSlowStatement = std::chrono::seconds(1);

void log_statement(std::string_view sql, std::chrono::steady_clock::duration elapsed) {
    if (elapsed >= kSlowStatement) {
        log::warn("sql::query", "slow statement: execution time exceeded alert threshold: {}; elapsed: {}ms",
                  sql, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    } else {
        log::debug("sql::query", "{}; elapsed: {}us", sql,
                   std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
}

}  // namespace

std::string error_text(int code, std::string_view detail) {
    return fmt::format("{} (sqlite code {})", detail, code);
}

// ---- Row ----

Result<int> Row::index_of(std::string_view column) const {
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name != nullptr && column == name) return i;
    }
    return failf("no column found for name: {}", column);
}

Result<std::int64_t> Row::get_i64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER", type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<std::int64_t>> Row::get_opt_i64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER", type));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Row::get_f64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type != SQLITE_FLOAT) return std::unexpected(mismatch(column, "REAL", type));
    return sqlite3_column_double(stmt_, i);
}

static std::string column_text(sqlite3_stmt* stmt, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    const int size = sqlite3_column_bytes(stmt, i);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

Result<std::string> Row::get_text(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, "TEXT", type));
    return column_text(stmt_, i);
}

Result<std::optional<std::string>> Row::get_opt_text(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, "TEXT", type));
    return std::optional<std::string>(column_text(stmt_, i));
}

Result<Blob> Row::get_blob(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    if (type != SQLITE_BLOB) return std::unexpected(mismatch(column, "BLOB", type));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int size = sqlite3_column_bytes(stmt_, i);
    return data ? Blob(data, data + size) : Blob();
}

Result<std::int64_t> Row::first_i64() const {
    if (sqlite3_column_count(stmt_) < 1) return fail("query returned no columns");
    const int type = sqlite3_column_type(stmt_, 0);
    if (type != SQLITE_INTEGER) {
        const char* name = sqlite3_column_name(stmt_, 0);
        return std::unexpected(mismatch(name ? name : "0", "INTEGER", type));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, 0));
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const std::string path = options.path.string();
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error err(error_text(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
    if (options.foreign_keys) VX_CHECK(conn->execute_script("PRAGMA foreign_keys = ON"));
    if (!options.journal_mode.empty()) {
        VX_CHECK(conn->execute_script(fmt::format("PRAGMA journal_mode = {}", options.journal_mode)));
    }
    return conn;
}

Connection::~Connection() {
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

Error Connection::db_error(int code) const { return Error(error_text(code, sqlite3_errmsg(db_))); }

Result<void> Connection::execute_script(std::string_view sql) {
    const auto started = std::chrono::steady_clock::now();
    char* message = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error err(error_text(rc, message ? message : sqlite3_errstr(rc)));
        sqlite3_free(message);
        return std::unexpected(std::move(err));
    }
    log_statement(sql, std::chrono::steady_clock::now() - started);
    return {};
}

Result<sqlite3_stmt*> Connection::prepare_cached(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(rc));
    if (stmt == nullptr) return fail("empty statement");
    if (cache_capacity_ == 0) cache_capacity_ = 1;
    while (lru_.size() >= cache_capacity_) {
        cache_.erase(lru_.back().first);
        sqlite3_finalize(lru_.back().second);
        lru_.pop_back();
    }
    lru_.emplace_front(std::string(sql), stmt);
    cache_.emplace(lru_.front().first, lru_.begin());
    return stmt;
}

namespace {

int bind_one(sqlite3_stmt* stmt, int index, const Value& value) {
    struct Binder {
        sqlite3_stmt* stmt;
        int index;
        int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
        int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
        int operator()(const std::string& v) const {
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        int operator()(const Blob& v) const {
            return sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
    };
    return std::visit(Binder{stmt, index}, value);
}

// Leaves a cached statement ready for its next use whatever happened.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

}  // namespace

Result<void> Connection::for_each(std::string_view sql, const Params& params,
                                  const std::function<Result<void>(const Row&)>& on_row) {
    const auto started = std::chrono::steady_clock::now();
    VX_TRY(sqlite3_stmt * stmt, prepare_cached(sql));
    ResetOnExit reset{stmt};
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected) {
        return failf("statement expects {} parameters, {} given", expected, params.size());
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int rc = bind_one(stmt, static_cast<int>(i) + 1, params[i]);
        if (rc != SQLITE_OK) return std::unexpected(db_error(rc));
    }
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(db_error(rc));
        if (on_row) VX_CHECK(on_row(Row(stmt)));
    }
    log_statement(sql, std::chrono::steady_clock::now() - started);
    return {};
}

Result<ExecOutcome> Connection::execute(std::string_view sql, const Params& params) {
    VX_CHECK(for_each(sql, params, nullptr));
    return ExecOutcome{static_cast<std::int64_t>(sqlite3_changes64(db_)),
                       static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_))};
}

Result<void> Connection::ping() { return execute_script("SELECT 1"); }

}  // namespace vorlix::sql
