// The SQL layer's guards against half-run work: one statement per call, transactions
// that cannot be left open, and connections that return to the pool clean.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql/pool.hpp"
#include "support.hpp"

namespace vorlix::sql {
namespace {

using ::testing::HasSubstr;
using vorlix::testing::LogCapture;
using vorlix::testing::TempDir;

// Opens a fresh connection on a file in the temporary directory.
std::unique_ptr<Connection> open_conn(const TempDir& tmp) {
    ConnectOptions options;
    options.path = tmp / "s.sqlite";
    auto conn = Connection::open(options);
    EXPECT_TRUE(conn) << conn.error().chain();
    return std::move(*conn);
}

// Returns -1 when the count query fails, so the failure shows up as a count mismatch too.
std::int64_t count(Connection& conn, std::string_view table) {
    auto n = conn.fetch_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table), {},
                                          [](const Row& r) { return r.first_i64(); });
    EXPECT_TRUE(n) << n.error().chain();
    return n.value_or(-1);
}

TEST(Statement, OnlyOneStatementPerCall) {
    struct Case {
        std::string sql;
        bool accepted;
    };
    // Trailing semicolons, comments and whitespace after one statement are accepted; any second
    // statement makes the whole text refused.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1)", true},
        {"INSERT INTO t VALUES (1);", true},
        {"INSERT INTO t VALUES (1); -- a note\n", true},
        {"INSERT INTO t VALUES (1) /* a note */ ;\n\t ;", true},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", false},
        {"INSERT INTO t VALUES (1); DROP TABLE t;", false},
        {"INSERT INTO t VALUES (1); not sql at all", false},
    };
    TempDir tmp;
    auto conn = open_conn(tmp);
    ASSERT_TRUE(conn->execute_script("CREATE TABLE t (x)"));
    std::int64_t rows = 0;
    for (const auto& c : cases) {
        auto done = conn->execute(c.sql);
        EXPECT_EQ(done.has_value(), c.accepted) << c.sql;
        // rows tracks how many inserts should have run so far, one per accepted case.
        if (c.accepted) ++rows;
        if (!done) {
            EXPECT_THAT(done.error().message(), HasSubstr("more than one statement in one call")) << c.sql;
        }
        // A refused text runs nothing, its first statement included.
        EXPECT_EQ(count(*conn, "t"), rows) << c.sql;
    }
    // The readers refuse the same way, and a cached refusal stays refused.
    for (int round = 0; round < 2; ++round) {
        auto read = conn->fetch_all<std::int64_t>("SELECT x FROM t; DELETE FROM t", {},
                                                  [](const Row& r) { return r.first_i64(); });
        ASSERT_FALSE(read);
        // The error quotes the statement that follows the first one.
        EXPECT_THAT(read.error().message(), HasSubstr("`DELETE FROM t` follows the first"));
    }
    EXPECT_EQ(count(*conn, "t"), rows);
    // Several statements go through execute_script.
    ASSERT_TRUE(conn->execute_script("INSERT INTO t VALUES (5); INSERT INTO t VALUES (6);"));
    EXPECT_EQ(count(*conn, "t"), rows + 2);
}

TEST(Transaction, CommitsOnlyWhenAsked) {
    TempDir tmp;
    auto conn = open_conn(tmp);
    // A deferred foreign key fails at COMMIT, not at the insert.
    ASSERT_TRUE(conn->execute_script(
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"));
    {
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn->execute("INSERT INTO p VALUES (1)"));
        EXPECT_FALSE(conn->autocommit());
        ASSERT_TRUE(tx->commit());
        EXPECT_TRUE(conn->autocommit());
        // A committed transaction is finished, and committing it again fails.
        EXPECT_FALSE(tx->commit()) << "a finished transaction commits once";
    }
    {
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn->execute("INSERT INTO p VALUES (2)"));
        // Leaving the scope without commit, as an early return does.
    }
    EXPECT_TRUE(conn->autocommit());
    // Only the committed row remains; the uncommitted insert was rolled back when tx went out of
    // scope.
    EXPECT_EQ(count(*conn, "p"), 1);
    {
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn->execute("INSERT INTO c VALUES (99)"));
        auto committed = tx->commit();
        ASSERT_FALSE(committed);
        EXPECT_THAT(committed.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
        EXPECT_FALSE(conn->autocommit()) << "a failed COMMIT leaves the transaction open";
    }
    // The transaction that a failed COMMIT left open is rolled back when tx leaves scope, so c
    // stays empty.
    EXPECT_TRUE(conn->autocommit());
    EXPECT_EQ(count(*conn, "c"), 0);
    // Nested use is SQLite's own error, and the outer transaction is untouched.
    auto outer = Transaction::begin(*conn);
    ASSERT_TRUE(outer);
    auto inner = Transaction::begin(*conn);
    ASSERT_FALSE(inner);
    // The second begin fails inside SQLite while the outer transaction stays open, as autocommit
    // staying false shows.
    EXPECT_THAT(inner.error().message(), HasSubstr("within a transaction"));
    EXPECT_FALSE(conn->autocommit());
}

TEST(Pool, ConnectionReturnedInsideATransactionIsRolledBack) {
    TempDir tmp;
    ConnectOptions connect;
    connect.path = tmp / "p.sqlite";
    PoolOptions options;
    options.max_connections = 1;  // the next caller gets the very same connection
    auto pool = Pool::connect(connect, options);
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)"));
    LogCapture log;
    {
        auto conn = pool->acquire();
        ASSERT_TRUE(conn);
        // BEGIN through execute_script opens a transaction that no Transaction object tracks.
        ASSERT_TRUE((*conn)->execute_script("BEGIN"));
        ASSERT_TRUE((*conn)->execute("INSERT INTO t VALUES (1)"));
    }
    // Returning the connection to the pool rolls the open transaction back and logs a warning.
    EXPECT_THAT(log.messages(),
                ::testing::Contains(" WARN connection returned inside an open transaction; rolled it back"));
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    EXPECT_TRUE((*conn)->autocommit());
    // The same connection, reused because only one is allowed, is back in autocommit mode and the
    // insert is gone; the pool still holds one connection.
    EXPECT_EQ(count(**conn, "t"), 0);
    EXPECT_EQ(pool->size(), 1u);
}

}  // namespace
}  // namespace vorlix::sql
