#pragma once
// A bounded pool of SQLite connections: at most `max_connections`, opened on demand,
// handed out to one caller at a time, waiting callers served in arrival order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "error.hpp"
#include "sql/sqlite.hpp"

namespace vorlix::sql {

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
    std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
    bool test_before_acquire = true;
    // Waits longer than this are worth a warning: the pool is too small or a caller hogs it.
    std::chrono::milliseconds slow_acquire_threshold{2'000};
};

class Pool;

// A connection checked out of the pool; returns to it when destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept = default;
    // Assigning over a live connection would bypass its return to the pool.
    PooledConnection& operator=(PooledConnection&&) = delete;
    ~PooledConnection();

    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<void> owner, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created)
        : owner_(std::move(owner)), conn_(std::move(conn)), created_(created) {}
    std::shared_ptr<void> owner_;  // keeps the pool's state alive while checked out
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
};

// Cheap to copy: every copy shares the same connections.
class Pool {
public:
    // Opens the first connection at once, so a file that cannot be opened fails here.
    static Result<Pool> connect(ConnectOptions connect, PoolOptions options = {});

    Result<PooledConnection> acquire() const;

    // Open connections (checked out and idle) and idle ones, for tests and diagnostics.
    std::size_t size() const;
    std::size_t idle_count() const;

    // Convenience wrappers that take a connection for the duration of one statement.
    Result<ExecOutcome> execute(std::string_view sql, const Params& params = {}) const;

    struct State;

private:
    explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vorlix::sql
