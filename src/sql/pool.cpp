/*
 * A FIFO-fair connection pool whose State is shared by every Pool copy and every PooledConnection,
 * and reached by raw pointer from the reaper thread. acquire draws a ticket, and only the ticket
 * at the front of `waiters` may take an idle connection or open a new one. Every other caller
 * sleeps on `changed`, which is signalled by each return, removal and queue departure. A
 * PooledConnection's destructor hands the connection back through release. The reaper wakes every
 * 30 s to drop expired idle connections. Connections are always closed after `mutex` is let go.
 */
#include "sql/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "logging.hpp"

namespace vorlix::sql {

using Clock = std::chrono::steady_clock;

namespace {

// `created` follows a connection through every checkout, so max_lifetime counts from its first
// open. `idle_since` restarts at each return.
struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
};

}  // namespace

struct Pool::State {
    ConnectOptions connect;
    PoolOptions options;

    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Idle> idle;         // most recently returned at the back
    // Incremented before Connection::open runs unlocked, so a connection still being opened
    // already holds one of the max_connections slots.
    std::size_t open = 0;          // connections in existence, checked out or idle
    std::deque<std::uint64_t> waiters;  // tickets in arrival order
    std::uint64_t next_ticket = 0;
    std::jthread reaper;           // closes connections that sat idle or lived too long

    // Example: with max_lifetime 30 min, a connection opened 31 min ago is expired even if it was
    // returned a second ago.
    bool expired(const Idle& entry, Clock::time_point now) const {
        if (options.max_lifetime && now - entry.created >= *options.max_lifetime) return true;
        if (options.idle_timeout && now - entry.idle_since >= *options.idle_timeout) return true;
        return false;
    }

    // Takes the expired idle connections out; the caller closes them after unlocking.
    std::vector<std::unique_ptr<Connection>> take_expired(Clock::time_point now) {
        std::vector<std::unique_ptr<Connection>> out;
        // The whole deque is scanned, because connections of different ages sit in any order.
        for (auto it = idle.begin(); it != idle.end();) {
            if (expired(*it, now)) {
                out.push_back(std::move(it->conn));
                it = idle.erase(it);
                --open;
            } else {
                ++it;
            }
        }
        // `open` fell, so a waiter blocked at max_connections may now open one.
        if (!out.empty()) changed.notify_all();
        return out;
    }

    void release(std::unique_ptr<Connection> conn, Clock::time_point created) {
        // The next caller must not inherit someone else's half-done writes (or its locks).
        // Rolled back here, before the pool's lock is taken.
        bool usable = true;
        // A connection outside autocommit still has a transaction open.
        if (!conn->autocommit()) {
            auto rolled_back = conn->execute_script("ROLLBACK");
            // A ROLLBACK that reports success but leaves the transaction open still counts as
            // unusable.
            usable = rolled_back && conn->autocommit();
            if (usable) {
                log::warn("sql::pool", "connection returned inside an open transaction; rolled it back");
            } else {
                log::warn("sql::pool", "connection returned inside an open transaction that did not roll back ({}); "
                                       "closing it",
                          rolled_back ? std::string("still open") : rolled_back.error().chain());
            }
        }
        std::unique_ptr<Connection> to_close;
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            // An over-age connection is closed on return instead of waiting for the reaper.
            if (!usable || (options.max_lifetime && now - created >= *options.max_lifetime)) {
                to_close = std::move(conn);
                --open;
            } else {
                // Pushed at the back, where acquire takes from. Rarely used connections drift to
                // the front and age out there.
                idle.push_back(Idle{std::move(conn), created, now});
            }
            // Signalled on both paths: either an idle connection appeared or a slot freed up.
            changed.notify_all();
        }
        // to_close is closed here, outside the lock.
    }

    void run_reaper(std::stop_token stop) {
        const auto period = std::chrono::seconds(30);
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            // The predicate is always false, so notifications do not end the wait early. This is a
            // 30 s sleep that only a stop request cuts short.
            changed.wait_for(lock, stop, period, [] { return false; });
            if (stop.stop_requested()) break;
            auto to_close = take_expired(Clock::now());
            // Closing can be slow, so it happens unlocked and does not block acquire or release.
            lock.unlock();
            to_close.clear();
            lock.lock();
        }
    }
};

PooledConnection::~PooledConnection() {
    if (!conn_) return;
    // `owner_` is this State held as shared_ptr<void>, and is cast back to reach release.
    auto state = std::static_pointer_cast<Pool::State>(owner_);
    state->release(std::move(conn_), created_);
}

Result<Pool> Pool::connect(ConnectOptions connect, PoolOptions options) {
    auto state = std::make_shared<Pool::State>();
    state->connect = std::move(connect);
    state->options = options;
    // If this first open fails, no state outlives the call and no thread has started.
    VX_TRY(auto first, Connection::open(state->connect));
    const auto now = Clock::now();
    state->idle.push_back(Idle{std::move(first), now, now});
    state->open = 1;
    // The reaper holds only a raw pointer: the state's destructor stops and joins it first.
    state->reaper = std::jthread([raw = state.get()](std::stop_token stop) { raw->run_reaper(stop); });
    return Pool(std::move(state));
}

Result<PooledConnection> Pool::acquire() const {
    State& s = *state_;
    const auto started = Clock::now();
    const auto deadline = started + s.options.acquire_timeout;
    auto warn_if_slow = [&] {
        const auto waited = Clock::now() - started;
        if (waited > s.options.slow_acquire_threshold) {
            log::warn("sql::pool", "acquired a connection after waiting {}ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        }
    };

    std::unique_lock lock(s.mutex);
    // Tickets rise monotonically, so `waiters` order is arrival order.
    const std::uint64_t ticket = s.next_ticket++;
    s.waiters.push_back(ticket);
    auto leave_queue = [&] {
        std::erase(s.waiters, ticket);
        s.changed.notify_all();
    };

    for (;;) {
        // Callers behind the front wait even when an idle connection exists, which keeps service
        // strictly in arrival order.
        if (s.waiters.front() == ticket) {
            // Expired connections go first, so a stale one is never handed out. After closing them
            // unlocked, the loop re-checks from the top.
            auto expired = s.take_expired(Clock::now());
            if (!expired.empty()) {
                lock.unlock();
                expired.clear();
                lock.lock();
                continue;
            }
            if (!s.idle.empty()) {
                Idle entry = std::move(s.idle.back());
                s.idle.pop_back();
                // Leaving the queue before the unlocked ping lets the next caller be served
                // meanwhile.
                leave_queue();
                lock.unlock();
                if (s.options.test_before_acquire && !entry.conn->ping()) {
                    entry.conn.reset();  // broken: close it and try again
                    lock.lock();
                    --s.open;
                    // A failed ping puts the ticket back at the front, so the caller keeps its
                    // place while it retries.
                    s.waiters.push_front(ticket);
                    continue;
                }
                warn_if_slow();
                return PooledConnection(state_, std::move(entry.conn), entry.created);
            }
            if (s.open < s.options.max_connections) {
                ++s.open;
                leave_queue();
                lock.unlock();
                auto conn = Connection::open(s.connect);
                if (!conn) {
                    lock.lock();
                    // The reserved slot is given back and the next waiter woken. The open error is
                    // returned without retrying.
                    --s.open;
                    s.changed.notify_all();
                    return std::unexpected(std::move(conn).error());
                }
                warn_if_slow();
                return PooledConnection(state_, std::move(*conn), Clock::now());
            }
        }
        // The clock is checked as well as the status, so an early or spurious wake simply loops
        // and re-checks.
        if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            // Leaving the queue lets the next ticket reach the front.
            leave_queue();
            return failf("pool timed out while waiting for an open connection ({}s)",
                         std::chrono::duration_cast<std::chrono::seconds>(s.options.acquire_timeout).count());
        }
    }
}

std::size_t Pool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

// `conn` returns to the pool when it goes out of scope, right after the statement runs.
Result<ExecOutcome> Pool::execute(std::string_view sql, const Params& params) const {
    VX_TRY(auto conn, acquire());
    return conn->execute(sql, params);
}

}  // namespace vorlix::sql
