// The connection pool against a real database file: its bound, its waiting order,
// its time-outs and the expiry of idle and old connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sql/pool.hpp"
#include "support.hpp"

namespace vorlix::sql {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vorlix::testing::LogCapture;
using vorlix::testing::TempDir;

Pool open_pool(const TempDir& tmp, PoolOptions options = {}) {
    ConnectOptions connect;
    connect.path = tmp / "pool.sqlite";
    auto pool = Pool::connect(connect, options);
    EXPECT_TRUE(pool) << pool.error().chain();
    return std::move(*pool);
}

// A TEMP table lives on one connection only, so it tells connections apart.
void mark(Connection& conn) { ASSERT_TRUE(conn.execute_script("CREATE TEMP TABLE marker (x)")); }
bool is_marked(Connection& conn) {
    auto n = conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'", {},
                                          [](const Row& r) { return r.first_i64(); });
    return n.value_or(0) == 1;
}

// Connecting opens one connection straight away, which is what creates the database file. A path
// under directories that do not exist makes `connect` itself fail and report SQLite's open error.
TEST(Pool, OpensTheFirstConnectionAtOnce) {
    TempDir tmp;
    auto pool = open_pool(tmp);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(tmp / "pool.sqlite"));

    ConnectOptions missing;
    missing.path = tmp / "no" / "such" / "dir" / "x.sqlite";
    auto failed = Pool::connect(missing);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("unable to open database file"));
}

// Only the acquire timeout is changed, so the five connections handed out here come from the
// default bound. The sixth caller must wait out the whole 150ms before it gets a "timed out"
// error.
TEST(Pool, HandsOutAtMostFiveAndTimesOutTheSixth) {
    TempDir tmp;
    PoolOptions options;
    options.acquire_timeout = 150ms;
    auto pool = open_pool(tmp, options);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn) << conn.error().chain();
        held.push_back(std::move(*conn));
    }
    EXPECT_EQ(pool.size(), 5u);
    // The clock runs around the failing call to show that the pool waited rather than refusing at
    // once.
    const auto started = std::chrono::steady_clock::now();
    auto sixth = pool.acquire();
    ASSERT_FALSE(sixth);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_THAT(sixth.error().message(), HasSubstr("timed out"));

    // A returned connection is handed out again, not a new one.
    mark(*held.back());
    // Dropping the PooledConnection gives it back to the pool. The next acquire then gets that
    // same connection, as the marker shows, and the size stays at five instead of growing.
    held.pop_back();
    auto again = pool.acquire();
    ASSERT_TRUE(again);
    EXPECT_TRUE(is_marked(**again));
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Pool, WaitingCallersAreServedInArrivalOrder) {
    TempDir tmp;
    PoolOptions options;
    options.max_connections = 1;
    auto pool = open_pool(tmp, options);
    // The pool's single connection sits in an optional so that it can be released at a chosen
    // moment. Until then, every waiter started below blocks.
    auto only = std::make_optional(*pool.acquire());

    std::mutex m;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
        // Each waiter records its index only after it has the connection. When the lambda ends,
        // `conn` is dropped, which hands the connection on to the next waiter in the queue.
        waiters.emplace_back([&, i] {
            auto conn = pool.acquire();
            ASSERT_TRUE(conn);
            std::lock_guard lock(m);
            order.push_back(i);
        });
        std::this_thread::sleep_for(30ms);  // let waiter i queue before waiter i+1
    }
    // Releasing the held connection starts the chain of hand-overs. Clearing the vector joins
    // every jthread, so `order` is complete before it is checked.
    only.reset();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> idle, lifetime;
    };
    // Each case sets one 40ms limit and leaves the other unset, so either expiry rule is shown to
    // work by itself.
    for (const Case& c : {Case{"idle", 40ms, std::nullopt}, Case{"lifetime", std::nullopt, 40ms}}) {
        TempDir tmp;
        PoolOptions options;
        options.idle_timeout = c.idle;
        options.max_lifetime = c.lifetime;
        auto pool = open_pool(tmp, options);
        {
            auto conn = *pool.acquire();
            mark(*conn);
        }
        {
            auto conn = *pool.acquire();
            EXPECT_TRUE(is_marked(*conn)) << c.name << ": still fresh, reused";
        }
        // Sleeping 80ms, twice the limit, ages the connection past whichever bound is set. The
        // next acquire must open a fresh, unmarked connection, and the expired one no longer
        // counts toward the size.
        std::this_thread::sleep_for(80ms);
        auto conn = *pool.acquire();
        EXPECT_FALSE(is_marked(*conn)) << c.name << ": expired, replaced";
        EXPECT_EQ(pool.size(), 1u) << c.name;
    }
}

TEST(Pool, SlowAcquireIsLoggedAsAWarning) {
    TempDir tmp;
    PoolOptions options;
    options.max_connections = 1;
    options.slow_acquire_threshold = 20ms;
    auto pool = open_pool(tmp, options);
    LogCapture log;
    // The capture exists before any waiting acquire, so the warning cannot be logged ahead of it.
    std::optional<PooledConnection> held = *pool.acquire();
    // The releaser frees the only connection after 60ms, so the main acquire waits about three
    // times the 20ms threshold.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(60ms);
        held.reset();
    });
    ASSERT_TRUE(pool.acquire());
    // The leading space and the upper-case level are part of the log line being matched.
    EXPECT_TRUE(log.contains(" WARN acquired a connection after waiting"));
}

TEST(Pool, ConcurrentWritersAllLand) {
    TempDir tmp;
    auto pool = open_pool(tmp);
    ASSERT_TRUE(pool.execute("CREATE TABLE t (worker INTEGER, n INTEGER)"));
    {
        // These jthreads join when the inner block ends, so every insert has finished before the
        // count below.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 8; ++w) {
            writers.emplace_back([&pool, w] {
                for (int n = 0; n < 40; ++n) {
                    auto r = pool.execute("INSERT INTO t VALUES (?1, ?2)", {bind(w), bind(n)});
                    ASSERT_TRUE(r) << r.error().chain();
                }
            });
        }
    }
    auto conn = *pool.acquire();
    // The value worker*100+n is unique for workers 0–7 and n 0–39; worker 3 with n 17, for
    // example, gives 317. So 8 × 40 = 320 distinct values means no insert was lost and none was
    // doubled.
    auto count = conn->fetch_one<std::int64_t>("SELECT COUNT(DISTINCT worker * 100 + n) FROM t", {},
                                               [](const Row& r) { return r.first_i64(); });
    EXPECT_EQ(count.value_or(0), 320);
    // Eight competing threads still never push the pool past its bound of five.
    EXPECT_LE(pool.size(), 5u);
}

TEST(Connection, EvictedStatementsStillRunAndBadOnesReport) {
    TempDir tmp;
    ConnectOptions options;
    options.path = tmp / "c.sqlite";
    options.statement_cache_capacity = 2;
    // With room for only two cached statements, cycling through three queries for three rounds
    // keeps evicting and re-preparing them. Each result, 10 + (q+1) = q+11, shows that the right
    // statement ran with its binding.
    auto conn = std::move(*Connection::open(options));
    const char* queries[] = {"SELECT 1 + ?1", "SELECT 2 + ?1", "SELECT 3 + ?1"};
    for (int round = 0; round < 3; ++round) {
        for (int q = 0; q < 3; ++q) {
            auto v = conn->fetch_one<std::int64_t>(queries[q], {bind(10)}, [](const Row& r) { return r.first_i64(); });
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, q + 11);
        }
    }
    auto syntax = conn->execute("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_THAT(syntax.error().message(), HasSubstr("syntax error"));
    // This failure comes from a parameter-count check that names both counts, not from SQLite's
    // own message.
    auto params = conn->execute("SELECT ?1, ?2", {bind(1)});
    ASSERT_FALSE(params);
    EXPECT_THAT(params.error().message(), HasSubstr("expects 2 parameters, 1 given"));
    // A statement that failed mid-way leaves its cached copy usable.
    ASSERT_TRUE(conn->execute_script("CREATE TABLE u (x INTEGER UNIQUE)"));
    ASSERT_TRUE(conn->execute("INSERT INTO u VALUES (?1)", {bind(1)}));
    // The repeated value fails on the UNIQUE constraint while the statement is stepping. The same
    // statement text must then still run with a new value.
    EXPECT_FALSE(conn->execute("INSERT INTO u VALUES (?1)", {bind(1)}));
    EXPECT_TRUE(conn->execute("INSERT INTO u VALUES (?1)", {bind(2)}));
}

}  // namespace
}  // namespace vorlix::sql
