#pragma once
// The SQL access layer over SQLite: connections with a prepared-statement cache,
// bound parameters, and rows read by column name with storage-class checks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlix::sql {

using Blob = std::vector<std::uint8_t>;

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Binding helpers so call sites can pass plain values: sql::bind(id), sql::bind(std::optional<...>).
inline Value bind(std::int64_t v) { return v; }
inline Value bind(int v) { return static_cast<std::int64_t>(v); }
inline Value bind(double v) { return v; }
inline Value bind(std::string v) { return v; }
inline Value bind(std::string_view v) { return std::string(v); }
inline Value bind(const char* v) { return std::string(v); }
inline Value bind(Blob v) { return v; }
template <typename T>
Value bind(const std::optional<T>& v) {
    return v ? bind(*v) : Value(nullptr);
}

using Params = std::vector<Value>;

// One result row while its statement is positioned on it; valid only inside the
// callback that receives it.
class Row {
public:
    // `names`, when given, are the statement's column names, read once for all its rows.
    explicit Row(sqlite3_stmt* stmt, const std::vector<std::string_view>* names = nullptr)
        : stmt_(stmt), names_(names) {}

    // Each getter looks the column up by name and checks its storage class:
    // a missing column or a value of another class is an error naming the column.
    // Text comes back as valid UTF-8: ill-formed bytes read as U+FFFD.
    Result<std::int64_t> get_i64(std::string_view column) const;
    Result<std::optional<std::int64_t>> get_opt_i64(std::string_view column) const;
    Result<double> get_f64(std::string_view column) const;
    Result<std::string> get_text(std::string_view column) const;
    Result<std::optional<std::string>> get_opt_text(std::string_view column) const;
    Result<Blob> get_blob(std::string_view column) const;

    // Positional access, for scalar queries and unnamed expressions.
    Result<std::int64_t> first_i64() const;
    Result<std::int64_t> i64_at(int index) const;

private:
    Result<int> index_of(std::string_view column) const;
    sqlite3_stmt* stmt_;
    const std::vector<std::string_view>* names_;
    // Readers take columns in order, so the search starts after the last one found.
    mutable int next_ = 0;
};

struct ExecOutcome {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_rowid = 0;
};

struct ConnectOptions {
    std::filesystem::path path;
    bool create_if_missing = true;
    bool foreign_keys = true;
    std::string journal_mode = "WAL";
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache_capacity = 100;
};

// One SQLite connection. Used by one thread at a time (the pool hands it out exclusively).
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a script of one or more statements (no parameters, no rows).
    Result<void> execute_script(std::string_view sql);
    // Runs one statement with parameters; rows, if any, are discarded. Text holding a
    // second statement is refused rather than run only in part.
    Result<ExecOutcome> execute(std::string_view sql, const Params& params = {});
    // Runs one statement and calls on_row for every row; a failing callback stops the query.
    // Like execute, it refuses a second statement after the first.
    Result<void> for_each(std::string_view sql, const Params& params,
                          const std::function<Result<void>(const Row&)>& on_row);

    // Convenience readers built on for_each.
    template <typename T>
    Result<std::vector<T>> fetch_all(std::string_view sql, const Params& params,
                                     const std::function<Result<T>(const Row&)>& read) {
        std::vector<T> out;
        VX_CHECK(for_each(sql, params, [&](const Row& row) -> Result<void> {
            VX_TRY(auto value, read(row));
            out.push_back(std::move(value));
            return {};
        }));
        return out;
    }
    template <typename T>
    Result<std::optional<T>> fetch_optional(std::string_view sql, const Params& params,
                                            const std::function<Result<T>(const Row&)>& read) {
        std::optional<T> out;
        VX_CHECK(for_each(sql, params, [&](const Row& row) -> Result<void> {
            if (out) return {};
            VX_TRY(auto value, read(row));
            out = std::move(value);
            return {};
        }));
        return out;
    }
    // One row is required: no row is an error.
    template <typename T>
    Result<T> fetch_one(std::string_view sql, const Params& params,
                        const std::function<Result<T>(const Row&)>& read) {
        VX_TRY(auto row, fetch_optional<T>(sql, params, read));
        if (!row) return fail("no rows returned by a query that expected to return at least one row");
        return std::move(*row);
    }

    // A cheap liveness check, run before an idle connection is handed out again.
    Result<void> ping();
    // False while a transaction is open on this connection.
    bool autocommit() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_capacity_(cache_capacity) {}
    Result<sqlite3_stmt*> prepare_cached(std::string_view sql);
    Error db_error(int code) const;

    sqlite3* db_;
    std::size_t cache_capacity_;
    // Least recently used statements at the back.
    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
};

// A transaction on one connection: BEGIN when created, ROLLBACK when it goes out of scope
// without a successful commit(), so an early return cannot leave it open.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // A failed COMMIT leaves the transaction open, and the destructor rolls it back.
    Result<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;  // null once committed or moved from
};

// The text of a failing SQLite call, as every database error of the program reads.
std::string error_text(int code, std::string_view detail);

}  // namespace vorlix::sql
