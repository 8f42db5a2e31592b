/*
 * A thin layer over a raw sqlite3 handle. Connection::open sets the open flags, busy timeout,
 * foreign keys and journal mode, and refuses a file SQLite would open read-only. for_each does the
 * work behind execute: it prepares through an LRU cache of persistent statements, binds Params,
 * steps, and passes each row to a callback as a Row. Row reads columns by name or position and
 * checks storage classes strictly, with no conversion. Transaction brackets BEGIN and COMMIT, and
 * rolls back in its destructor if the transaction is still open. Successful statements are timed
 * and logged.
 */
#include "sql/sqlite.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include "logging.hpp"
#include "strings.hpp"
#include "utf8.hpp"

namespace vorlix::sql {

namespace {

// SQLITE_NULL and any unexpected code both fall through to "NULL".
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

// Example: 1.2 s is logged as a warning with 1200ms. 300 µs is a debug line with 300us.
void log_statement(std::string_view sql, std::chrono::steady_clock::duration elapsed) {
    if (elapsed >= kSlowStatement) {
        log::warn("sql::query", "slow statement: execution time exceeded alert threshold: {}; elapsed: {}ms",
                  sql, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    } else {
        log::debug("sql::query", "{}; elapsed: {}us", sql,
                   std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
}

// What follows the first statement, when it is more than white space and comments:
// SQLite's own tokenizer decides, by preparing the rest.
std::optional<std::string_view> trailing_statement(sqlite3* db, std::string_view rest) {
    // Each pass prepares what remains. Text that yields no statement but is consumed (white space,
    // a comment, a lone semicolon) is skipped. Anything else counts as a trailing statement: a
    // prepare error, a real statement, or a prepare that made no progress. The no-progress case
    // also stops the loop from spinning.
    while (!rest.empty()) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_OK || stmt != nullptr || tail == nullptr || tail == rest.data()) {
            // find_first_not_of gives npos for all-white text, and min clamps that to an empty
            // view.
            return rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t\r\n")));
        }
        rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
    }
    return std::nullopt;
}

}  // namespace

std::string error_text(int code, std::string_view detail) {
    return fmt::format("{} (sqlite code {})", detail, code);
}

// ---- Row ----

Result<int> Row::index_of(std::string_view column) const {
    // For-each rows carry the column names read once. Otherwise the statement is asked each time.
    const int n = names_ != nullptr ? static_cast<int>(names_->size()) : sqlite3_column_count(stmt_);
    for (int k = 0; k < n; ++k) {
        // The search starts just after the last column found and wraps around. Reading columns in
        // select order then costs one comparison each. Two columns with the same name are returned
        // in turn.
        const int i = (next_ + k) % n;
        bool same = false;
        if (names_ != nullptr) {
            same = (*names_)[static_cast<std::size_t>(i)] == column;
        } else {
            const char* name = sqlite3_column_name(stmt_, i);
            same = name != nullptr && column == name;
        }
        if (same) {
            next_ = i + 1;
            return i;
        }
    }
    // With zero columns the loop never runs, so there is no modulo by zero.
    return failf("no column found for name: {}", column);
}

Result<std::int64_t> Row::get_i64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    // Strict: a REAL or TEXT value in the column is a mismatch, not a conversion.
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER", type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<std::int64_t>> Row::get_opt_i64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    // Only NULL becomes an empty optional. Every other non-INTEGER type is still an error.
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, "INTEGER", type));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Row::get_f64(std::string_view column) const {
    VX_TRY(int i, index_of(column));
    const int type = sqlite3_column_type(stmt_, i);
    // A whole number stored as INTEGER is refused here too.
    if (type != SQLITE_FLOAT) return std::unexpected(mismatch(column, "REAL", type));
    return sqlite3_column_double(stmt_, i);
}

// Stored text is not always valid UTF-8 (another tool or a damaged disk may have written it):
// decoded lossily, one bad row costs a few U+FFFD, never the whole answer that holds it.
static std::string column_text(sqlite3_stmt* stmt, int i) {
    // The text pointer is taken before the byte count. A null pointer yields an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    const int size = sqlite3_column_bytes(stmt, i);
    std::string out = text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
    utf8::make_valid(out);
    return out;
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
    // SQLite gives a null pointer for an empty blob, which becomes an empty Blob.
    return data ? Blob(data, data + size) : Blob();
}

Result<std::int64_t> Row::i64_at(int index) const {
    // The index is bounds-checked before the statement is asked for its type.
    if (index < 0 || index >= sqlite3_column_count(stmt_)) return failf("query has no column {}", index);
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER) {
        const char* name = sqlite3_column_name(stmt_, index);
        // When the column has no name, the error names it by its index.
        return std::unexpected(mismatch(name ? name : std::to_string(index), "INTEGER", type));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::int64_t> Row::first_i64() const {
    if (sqlite3_column_count(stmt_) < 1) return fail("query returned no columns");
    return i64_at(0);
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
    // NOMUTEX leaves the handle unserialized, so one connection must be used by one thread at a
    // time. The pool's one-caller checkout provides that.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    // Without this flag a missing file fails to open instead of being created.
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const std::string path = options.path.string();
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even on failure. Its message is read before it is closed.
        Error err(error_text(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    // SQLite quietly falls back to read-only when the file is not writable; every later
    // write would then fail, so refuse it while the cause is still plain.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close(db);
        return failf("{} is not writable by this user (uid {}): SQLite would open it read-only", path, getuid());
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
    if (options.foreign_keys) VX_CHECK(conn->execute_script("PRAGMA foreign_keys = ON"));
    if (!options.journal_mode.empty()) {
        // The pragma answers with the mode in force, which is not always the one asked for.
        auto mode = conn->fetch_one<std::string>(fmt::format("PRAGMA journal_mode = {}", options.journal_mode), {},
                                                 [](const Row& row) { return row.get_text("journal_mode"); });
        if (!mode) {
            // The low byte is the primary code, so any SQLITE_READONLY or SQLITE_CANTOPEN variant
            // matches.
            const int code = sqlite3_extended_errcode(db) & 0xff;
            const bool no_write = code == SQLITE_READONLY || code == SQLITE_CANTOPEN;
            return std::unexpected(std::move(mode).error().context(
                fmt::format("setting journal_mode = {}{}", options.journal_mode,
                            no_write ? " (its -wal and -shm files need a writable directory)" : "")));
        }
        // The comparison ignores case, so asking for WAL and getting wal passes. Any other answer
        // is an error.
        if (!equals_ignoring_ascii_case(*mode, options.journal_mode)) {
            return failf("journal_mode stays {} instead of {}", *mode, options.journal_mode);
        }
    }
    return conn;
}

Connection::~Connection() {
    // Every cached statement is finalized before sqlite3_close, which refuses to close a handle
    // with live statements.
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

Error Connection::db_error(int code) const { return Error(error_text(code, sqlite3_errmsg(db_))); }

Result<void> Connection::execute_script(std::string_view sql) {
    const auto started = std::chrono::steady_clock::now();
    char* message = nullptr;
    const std::string text(sql);
    // sqlite3_exec runs every statement in the text in turn. The message it allocates is freed
    // with sqlite3_free.
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error err(error_text(rc, message ? message : sqlite3_errstr(rc)));
        sqlite3_free(message);
        return std::unexpected(std::move(err));
    }
    // Only successful scripts are timed and logged.
    log_statement(sql, std::chrono::steady_clock::now() - started);
    return {};
}

Result<sqlite3_stmt*> Connection::prepare_cached(std::string_view sql) {
    // `cache_` is keyed by views into the list nodes' strings. splice moves the node to the front
    // without invalidating that key or the iterator.
    if (auto it = cache_.find(sql); it != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(db_error(rc));
    // Empty or comment-only text prepares to no statement.
    if (stmt == nullptr) return fail("empty statement");
    // Only the first statement would run: refuse the text rather than drop the rest unseen.
    const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (auto extra = trailing_statement(db_, rest)) {
        sqlite3_finalize(stmt);
        // Example: a 100-character trailing statement is shown as its first 60 characters followed
        // by "...".
        constexpr std::size_t kShown = 60;
        return failf("more than one statement in one call: `{}{}` follows the first (several statements run "
                     "through execute_script)",
                     extra->substr(0, kShown), extra->size() > kShown ? "..." : "");
    }
    // At capacity 0 the eviction loop below would run on an empty list, so 0 is raised to 1.
    if (cache_capacity_ == 0) cache_capacity_ = 1;
    while (lru_.size() >= cache_capacity_) {
        // The map entry is erased while its key string still exists, and only then is the node
        // popped.
        cache_.erase(lru_.back().first);
        sqlite3_finalize(lru_.back().second);
        lru_.pop_back();
    }
    lru_.emplace_front(std::string(sql), stmt);
    // The key is a view into the node just placed at the front, and list nodes never move.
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
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` need not outlive the call.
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
        // Resetting and clearing the bindings means the next use of the cached statement starts
        // with no rows pending and no stale values.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

}  // namespace

Result<void> Connection::for_each(std::string_view sql, const Params& params,
                                  const std::function<Result<void>(const Row&)>& on_row) {
    const auto started = std::chrono::steady_clock::now();
    VX_TRY(sqlite3_stmt * stmt, prepare_cached(sql));
    // Declared right after prepare, so it runs on every return below, including errors and a
    // failing callback.
    ResetOnExit reset{stmt};
    const int expected = sqlite3_bind_parameter_count(stmt);
    // The counts must match exactly. Example: a statement with two placeholders given three Params
    // fails here before binding.
    if (static_cast<int>(params.size()) != expected) {
        return failf("statement expects {} parameters, {} given", expected, params.size());
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1.
        const int rc = bind_one(stmt, static_cast<int>(i) + 1, params[i]);
        if (rc != SQLITE_OK) return std::unexpected(db_error(rc));
    }
    std::vector<std::string_view> names;  // stable until the statement is prepared again
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(db_error(rc));
        // execute passes no callback, so rows are stepped through and never read.
        if (!on_row) continue;
        // Names are read once, on the first row, and shared by every Row from this call.
        if (names.empty()) {
            const int n = sqlite3_column_count(stmt);
            for (int i = 0; i < n; ++i) {
                const char* name = sqlite3_column_name(stmt, i);
                names.emplace_back(name != nullptr ? name : "");
            }
        }
        // An error from the callback stops the iteration and is returned as is.
        VX_CHECK(on_row(Row(stmt, &names)));
    }
    log_statement(sql, std::chrono::steady_clock::now() - started);
    return {};
}

Result<ExecOutcome> Connection::execute(std::string_view sql, const Params& params) {
    VX_CHECK(for_each(sql, params, nullptr));
    // Both values describe the last statement on this connection. The rowid is left unchanged by a
    // statement that inserts nothing.
    return ExecOutcome{static_cast<std::int64_t>(sqlite3_changes64(db_)),
                       static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_))};
}

Result<void> Connection::ping() { return execute_script("SELECT 1"); }

// Nonzero means no transaction is open.
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
    // The Transaction keeps a pointer to `conn`, so `conn` must outlive it.
    VX_CHECK(conn.execute_script("BEGIN"));
    return Transaction(conn);
}

Result<void> Transaction::commit() {
    // A second commit is refused instead of sending COMMIT again.
    if (conn_ == nullptr) return fail("transaction already finished");
    VX_CHECK(conn_->execute_script("COMMIT"));
    // Cleared only after a successful COMMIT. After a failed one the destructor still rolls back
    // if SQLite kept the transaction open.
    conn_ = nullptr;
    return {};
}

Transaction::~Transaction() {
    // Some failures (a full disk, an interrupt) already ended the transaction in SQLite.
    if (conn_ == nullptr || conn_->autocommit()) return;
    // A failed rollback is logged, because a destructor has no way to return it.
    if (auto rolled_back = conn_->execute_script("ROLLBACK"); !rolled_back)
        log::warn("sql::query", "rolling back a transaction failed: {}", rolled_back.error());
}

}  // namespace vorlix::sql
