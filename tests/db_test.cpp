// The database file: first start, later starts, older files, checksum repair and the
// failures that end start-up, against real SQLite files in temporary directories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// One row of the migration record table, with its columns read by name.
struct MigrationRecord {
    std::int64_t version;
    std::string description;
    std::int64_t success;
    std::int64_t execution_time;
    std::string installed_on;
    sql::Blob checksum;
};

// Ordered by version, so index i holds version i + 1 in these tests. Rows are dereferenced
// unchecked.
std::vector<MigrationRecord> records(sql::Connection& conn) {
    return *conn.fetch_all<MigrationRecord>(
        "SELECT * FROM _vorlix_migrations ORDER BY version", {}, [](const sql::Row& row) -> Result<MigrationRecord> {
            return MigrationRecord{*row.get_i64("version"), *row.get_text("description"), *row.get_i64("success"),
                                   *row.get_i64("execution_time"), *row.get_text("installed_on"),
                                   *row.get_blob("checksum")};
        });
}

// Reads the first column of the first row as an integer. On failure it records a non-fatal failure
// and returns -1, so the caller's comparison fails too.
std::int64_t scalar(sql::Connection& conn, std::string_view query, const sql::Params& params = {}) {
    auto value = conn.fetch_one<std::int64_t>(query, params, [](const sql::Row& row) { return row.first_i64(); });
    EXPECT_TRUE(value) << value.error().chain();
    return value.value_or(-1);
}

// Opens one connection with only the path set, outside init_db, to prepare or inspect files by
// hand.
std::unique_ptr<sql::Connection> open_plain(const std::filesystem::path& file) {
    sql::ConnectOptions options;
    options.path = file;
    auto conn = sql::Connection::open(options);
    EXPECT_TRUE(conn) << conn.error().chain();
    return std::move(*conn);
}

// A file as an older build left it: only the first `count` migrations applied.
void create_with_first(const std::filesystem::path& dir, std::size_t count) {
    // Creates the directory first, since the database file is opened inside it.
    std::filesystem::create_directories(dir);
    auto conn = open_plain(dir / db::kDatabaseFile);
    // Takes the first `count` embedded migrations, in their listed order.
    std::vector<db::Migration> older(db::migrations().begin(), db::migrations().begin() + count);
    // Applies only that subset and records it, leaving the later migrations for init_db to find.
    ASSERT_TRUE(db::run_migration_pass(*conn, older));
}

// A brand-new directory gets the file, all four migration records and the seeded settings and
// style.
TEST(Database, FirstStartAppliesEveryMigrationAndSeeds) {
    TempDir tmp;
    const auto dir = tmp / "nested" / "app.vorlix.desktop";  // parents are created too
    auto pool = db::init_db(dir);
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / "vorlix.sqlite"));
    auto conn = *pool->acquire();

    const auto applied = records(*conn);
    // Exactly as many records as there are embedded migrations.
    ASSERT_EQ(applied.size(), 4u);
    const std::vector<std::string> descriptions = {"init", "glow animations", "rename sparkle effect", "glow name"};
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(applied[i].description, descriptions[i]);
        EXPECT_EQ(applied[i].success, 1);
        EXPECT_GT(applied[i].execution_time, 0) << "measured, not the -1 placeholder";
        // Each stored checksum is the SHA-384 of the embedded SQL text for that version, 48 bytes
        // or 384 bits long.
        EXPECT_EQ(applied[i].checksum, db::sha384(db::migrations()[i].sql));
        EXPECT_EQ(applied[i].checksum.size(), 48u);
    }

    // Ordered by key, so ElementsAre below expects the three keys in alphabetical order.
    auto settings = *conn->fetch_all<std::pair<std::string, std::string>>(
        "SELECT key, value FROM settings ORDER BY key", {},
        [](const sql::Row& row) -> Result<std::pair<std::string, std::string>> {
            return std::pair{*row.get_text("key"), *row.get_text("value")};
        });
    // Values are stored as text. The shortcut keeps its double quotes, while the boolean and the
    // number are bare.
    EXPECT_THAT(settings, ElementsAre(std::pair<std::string, std::string>{"autostart", "false"},
                                      std::pair<std::string, std::string>{"global_shortcut_dismiss",
                                                                          "\"CommandOrControl+Shift+D\""},
                                      std::pair<std::string, std::string>{"undo_grace_seconds", "10"}));

    // Mirrors the seeded style row. The period and name colour are nullable and read through the
    // optional getters.
    struct Style {
        std::int64_t id, size_px, pulse, fade_in, fade_out;
        std::string edges, color, effect, name_position;
        double opacity;
        std::optional<std::int64_t> period;
        std::optional<std::string> name_color;
    };
    auto styles = *conn->fetch_all<Style>("SELECT * FROM glow_styles", {}, [](const sql::Row& r) -> Result<Style> {
        return Style{*r.get_i64("id"),         *r.get_i64("size_px"),          *r.get_i64("pulse"),
                     *r.get_i64("fade_in_ms"), *r.get_i64("fade_out_ms"),      *r.get_text("edges"),
                     *r.get_text("color"),     *r.get_text("completion_effect"), *r.get_text("name_position"),
                     *r.get_f64("opacity"),    *r.get_opt_i64("pulse_period_ms"), *r.get_opt_text("name_color")};
    });
    // The seed inserts one style and no more.
    ASSERT_EQ(styles.size(), 1u);
    const Style& s = styles[0];
    EXPECT_EQ(s.id, 1);
    EXPECT_EQ(s.edges, R"(["top"])");
    EXPECT_EQ(s.size_px, 120);
    EXPECT_EQ(s.color, "#8AB4F8");
    EXPECT_DOUBLE_EQ(s.opacity, 0.6);
    EXPECT_EQ(s.pulse, 0);
    EXPECT_EQ(s.period, std::nullopt);
    EXPECT_EQ(s.effect, "none");
    EXPECT_EQ(s.fade_in, 250);
    EXPECT_EQ(s.fade_out, 250);
    EXPECT_EQ(s.name_position, "off");
    EXPECT_EQ(s.name_color, std::nullopt);
}

TEST(Database, EveryConnectionHasItsSettings) {
    TempDir tmp;
    auto pool = *db::init_db(tmp.path());
    // Hold several at once so they are distinct connections.
    std::vector<sql::PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(*pool.acquire());
    for (auto& conn : held) {
        EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
        // A busy timeout of 5000 milliseconds.
        EXPECT_EQ(scalar(*conn, "PRAGMA busy_timeout"), 5000);
        auto mode = conn->fetch_one<std::string>("PRAGMA journal_mode", {},
                                                 [](const sql::Row& r) { return r.get_text("journal_mode"); });
        EXPECT_EQ(mode.value_or(""), "wal");
    }
}

// A second start must re-run nothing, re-seed nothing and warn about nothing.
TEST(Database, SecondStartAppliesNothing) {
    TempDir tmp;
    std::vector<MigrationRecord> before;
    {
        auto pool = *db::init_db(tmp.path());
        before = records(**pool.acquire());
    }
    // The capture starts only now, so only log lines from the second start are checked.
    LogCapture log;
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto conn = *pool->acquire();
    const auto after = records(*conn);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Unchanged timing and install stamps show that no recorded migration was re-applied.
        EXPECT_EQ(after[i].execution_time, before[i].execution_time);
        EXPECT_EQ(after[i].installed_on, before[i].installed_on);
    }
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM glow_styles"), 1);
    EXPECT_FALSE(log.contains("WARN")) << "nothing to repair";
}

// A file left with two migrations gets only migrations 3 and 4, and its existing rows survive
// them.
TEST(Database, OlderFileReceivesOnlyTheMissingMigrations) {
    TempDir tmp;
    create_with_first(tmp.path(), 2);
    std::vector<MigrationRecord> older;
    {
        auto conn = open_plain(tmp / db::kDatabaseFile);
        // Ids with gaps, and an effect the third migration renames.
        ASSERT_TRUE(conn->execute("INSERT INTO glow_styles (id, completion_effect, fade_in_ms) VALUES (7, 'sparkle', 400)"));
        ASSERT_TRUE(conn->execute("INSERT INTO glow_styles (id, completion_effect) VALUES (9, 'ripple')"));
        older = records(*conn);
    }
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool) << pool.error().chain();
    auto conn = *pool->acquire();
    const auto applied = records(*conn);
    ASSERT_EQ(applied.size(), 4u);
    // The two recorded by the older build keep their records.
    for (std::size_t i = 0; i < older.size(); ++i) EXPECT_EQ(applied[i].execution_time, older[i].execution_time);
    // With two styles present, the seeding step adds no default.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM glow_styles"), 2) << "styles exist: no default inserted";
    auto effects = *conn->fetch_all<std::string>(
        "SELECT id || ':' || completion_effect || ':' || fade_in_ms || ':' || name_position || ':' || "
        "coalesce(name_color, 'NULL') AS v FROM glow_styles ORDER BY id",
        {}, [](const sql::Row& r) { return r.get_text("v"); });
    // Row 7's 'sparkle' has become 'flash' and keeps fade_in 400. Row 9 keeps 'ripple'. Columns
    // the inserts left out read as fade_in 250, name_position off and name_color NULL.
    EXPECT_THAT(effects, ElementsAre("7:flash:400:off:NULL", "9:ripple:250:off:NULL"));

    // From then on a stored "sparkle" is the particle effect and stays.
    ASSERT_TRUE(conn->execute("UPDATE glow_styles SET completion_effect = 'sparkle' WHERE id = 9"));
    auto again = *db::init_db(tmp.path());
    EXPECT_EQ(scalar(**again.acquire(), "SELECT COUNT(*) FROM glow_styles WHERE completion_effect = 'sparkle'"), 1);
}

// Seeding adds missing settings keys without overwriting a value already in the file.
TEST(Database, SeedingKeepsAnExistingShortcut) {
    TempDir tmp;
    {
        auto conn = open_plain(tmp / db::kDatabaseFile);
        // Builds the settings table by hand before any migration has run, holding one custom
        // shortcut.
        ASSERT_TRUE(conn->execute_script(
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO settings VALUES ('global_shortcut_dismiss', '\"Alt+F9\"');"));
    }
    auto pool = *db::init_db(tmp.path());
    auto conn = *pool.acquire();
    auto value = conn->fetch_one<std::string>("SELECT value FROM settings WHERE key = 'global_shortcut_dismiss'", {},
                                              [](const sql::Row& r) { return r.get_text("value"); });
    EXPECT_EQ(value.value_or(""), "\"Alt+F9\"");
    // Three rows: the kept shortcut plus the two other seeded keys, with no duplicate of the
    // first.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM settings"), 3);
}

// A start that finds the style table empty seeds the default again.
TEST(Database, EmptiedStylesGetTheDefaultAgain) {
    TempDir tmp;
    {
        auto pool = *db::init_db(tmp.path());
        ASSERT_TRUE(pool.execute("DELETE FROM glow_styles"));
    }
    auto pool = *db::init_db(tmp.path());
    auto conn = *pool.acquire();
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM glow_styles"), 1);
    // The first default took id 1. After the delete, the new row gets 2.
    EXPECT_EQ(scalar(*conn, "SELECT id FROM glow_styles"), 2) << "ids are never handed out again";
}

// Drift is simulated by changing the stored checksums of a finished file.
class ChecksumDrift : public ::testing::TestWithParam<std::vector<std::int64_t>> {};

// Corrupts the stored checksums of a finished file, then expects the next start to succeed, warn
// once per version and restore every checksum.
TEST_P(ChecksumDrift, IsRepairedWithOneWarningPerVersion) {
    TempDir tmp;
    { ASSERT_TRUE(db::init_db(tmp.path())); }
    {
        auto conn = open_plain(tmp / db::kDatabaseFile);
        // Overwrites each listed version's checksum with a fixed filler blob of digest length.
        for (std::int64_t v : GetParam()) {
            ASSERT_TRUE(conn->execute("UPDATE _vorlix_migrations SET checksum = ?1 WHERE version = ?2",
                                      {sql::Blob(48, 0xAB), v}));
        }
    }
    LogCapture log;
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool) << pool.error().chain();

    // Attempts count from 0 in list order, so {1, 2, 3, 4} expects versions 1 to 4 paired with
    // attempts 0 to 3.
    std::vector<std::string> expected;
    for (std::size_t attempt = 0; attempt < GetParam().size(); ++attempt) {
        expected.push_back(fmt::format(
            " WARN migration {} checksum drifted (attempt {}); rewriting stored checksum to match embedded file and "
            "re-running",
            GetParam()[attempt], attempt));
    }
    EXPECT_EQ(log.messages(), expected);
    auto conn = *pool->acquire();
    for (const auto& record : records(*conn)) {
        // Version v sits at index v - 1 of the embedded list.
        EXPECT_EQ(record.checksum, db::migrations()[static_cast<std::size_t>(record.version - 1)].checksum);
    }
}

// Covers drift in the first migration, in a middle one, and in all four together.
INSTANTIATE_TEST_SUITE_P(Database, ChecksumDrift,
                         ::testing::Values(std::vector<std::int64_t>{1}, std::vector<std::int64_t>{3},
                                           std::vector<std::int64_t>{1, 2, 3, 4}),
                         [](const auto& info) {
                             std::string name = "Versions";
                             for (auto v : info.param) name += std::to_string(v);
                             return name;
                         });

// Failures that end start-up: the returned outer message, the ERROR line and the stderr line.
struct MigrationFailure {
    std::string name;
    // Lets gtest print a failing parameter by its name instead of its raw bytes.
    friend void PrintTo(const MigrationFailure& f, std::ostream* os) { *os << f.name; }
    std::string prepare;  // SQL run on a finished file before the start
    std::string cause;    // what the failure says about the record
};

class FailingMigrations : public ::testing::TestWithParam<MigrationFailure> {};

// Each prepared record state makes init_db fail. The test checks the returned error, the single
// log line and the stderr line for the same cause.
TEST_P(FailingMigrations, EndStartUp) {
    TempDir tmp;
    { ASSERT_TRUE(db::init_db(tmp.path())); }
    {
        auto conn = open_plain(tmp / db::kDatabaseFile);
        ASSERT_TRUE(conn->execute_script(GetParam().prepare));
    }
    LogCapture log;
    ::testing::internal::CaptureStderr();
    auto pool = db::init_db(tmp.path());
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pool);

    const std::string path = (tmp / "vorlix.sqlite").string();
    EXPECT_EQ(pool.error().message(), "running migrations against " + path);
    // Two frames: the outer step message and the cause from the migration pass.
    ASSERT_EQ(pool.error().frames().size(), 2u);
    EXPECT_THAT(pool.error().frames()[1], HasSubstr(GetParam().cause));
    EXPECT_EQ(stderr_text,
              fmt::format("vorlix: migration failed against {}: {}\n", path, pool.error().frames()[1]));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The cause appears twice: once as the message and once as the full chain, which here is that
    // single frame.
    EXPECT_EQ(messages[0], fmt::format("ERROR running migrations failed against {}: {}\n  full chain: {}", path,
                                       pool.error().frames()[1], pool.error().frames()[1]));
}

// NewerBuild records a version 5 that the embedded list lacks. PartlyApplied marks versions 3 and
// 4 as failed, and the error names 3.
INSTANTIATE_TEST_SUITE_P(
    Database, FailingMigrations,
    ::testing::Values(
        MigrationFailure{"NewerBuild",
                         "INSERT INTO _vorlix_migrations (version, description, success, checksum, execution_time) "
                         "VALUES (5, 'from the future', TRUE, x'00', 1);",
                         "migration 5 was previously applied but is missing in the resolved migrations"},
        MigrationFailure{"PartlyApplied", "UPDATE _vorlix_migrations SET success = FALSE WHERE version >= 3;",
                         "migration 3 is partially applied"}),
    [](const auto& info) { return info.param.name; });

// A failed record for version 1 stops start-up before migration 1 runs, so none of its tables
// exist afterwards.
TEST(Database, PartlyAppliedRecordStopsBeforeAnyMigration) {
    TempDir tmp;
    {
        auto conn = open_plain(tmp / db::kDatabaseFile);
        ASSERT_TRUE(db::run_migration_pass(*conn, {}));  // only the record table
        // Records version 1 as not successful, with placeholder checksum and timing.
        ASSERT_TRUE(conn->execute(
            "INSERT INTO _vorlix_migrations (version, description, success, checksum, execution_time) "
            "VALUES (1, 'init', FALSE, x'00', -1)"));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(db::init_db(tmp.path()));
    ::testing::internal::GetCapturedStderr();
    auto conn = open_plain(tmp / db::kDatabaseFile);
    // glow_styles would exist only if migration 1 had run.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'glow_styles'"), 0);
}

TEST(Database, UnusableLocationsFailWithTheirStep) {
    TempDir tmp;
    {
        std::ofstream(tmp / "a-file") << "not a directory";
        // The path is a regular file, so directory creation fails at the first step.
        auto r = db::init_db(tmp / "a-file");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "creating app data dir at " + (tmp / "a-file").string());
        ASSERT_GE(r.error().frames().size(), 2u) << "the cause is kept";
        // The cause frame is kept beneath the step message.
        EXPECT_EQ(r.error().frames()[1], "not a directory");
    }
    {
        std::filesystem::create_directories(tmp / "garbage");
        // 4096 bytes of 'x' lack the SQLite header, so opening the file fails.
        std::ofstream(tmp / "garbage" / "vorlix.sqlite") << std::string(4096, 'x');
        auto r = db::init_db(tmp / "garbage");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "opening sqlite at " + (tmp / "garbage" / "vorlix.sqlite").string());
        EXPECT_THAT(r.error().chain(), HasSubstr("not a database"));
    }
}

// Deleting a reminder deletes its firings. A style still in use cannot be deleted, and a reminder
// cannot name a missing style.
TEST(Database, ForeignKeysCascadeFiringsAndProtectStyles) {
    TempDir tmp;
    auto pool = *db::init_db(tmp.path());
    auto conn = *pool.acquire();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "VALUES ('stretch', '0 * * * *', 1, 'now', 'now')"));
    ASSERT_TRUE(conn->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, 'a'), (1, 'b')"));

    // Style 1 is still referenced by reminder 1, so the delete is refused.
    auto restricted = conn->execute("DELETE FROM glow_styles WHERE id = 1");
    ASSERT_FALSE(restricted);
    EXPECT_THAT(restricted.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
    // No style 99 exists, so the insert is refused.
    auto dangling = conn->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) VALUES ('x', '* * * * *', 99, "
        "'now', 'now')");
    ASSERT_FALSE(dangling);
    EXPECT_THAT(dangling.error().message(), HasSubstr("FOREIGN KEY constraint failed"));

    ASSERT_TRUE(conn->execute("DELETE FROM reminders WHERE id = 1"));
    // Both firings of reminder 1 went with it.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM firings"), 0);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM glow_styles WHERE id = 1"), 1);

    // AUTOINCREMENT: a deleted id is not reused.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "VALUES ('again', '0 * * * *', 1, 'now', 'now')"));
    EXPECT_EQ(scalar(*conn, "SELECT max(id) FROM reminders"), 2);
}

// Undoing a dismissal clears both dismissal columns, so the firing counts as open again and the
// open-firings index serves the lookup.
TEST(Database, UndoneFiringIsOpenAgain) {
    TempDir tmp;
    auto pool = *db::init_db(tmp.path());
    auto conn = *pool.acquire();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) VALUES ('r', '* * * * *', 1, "
        "'t', 't')"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO firings (reminder_id, fired_at, dismissed_at, dismissal_method) VALUES (1, 'a', 'b', 'tray')"));
    ASSERT_TRUE(conn->execute(
        "UPDATE firings SET dismissed_at = NULL, dismissal_method = NULL, undone_at = 'c' WHERE id = 1"));
    // EXPLAIN QUERY PLAN reports each step in its detail column. The first step must use
    // firings_open_idx.
    auto plan = *conn->fetch_all<std::string>(
        "EXPLAIN QUERY PLAN SELECT id FROM firings WHERE dismissed_at IS NULL", {},
        [](const sql::Row& r) { return r.get_text("detail"); });
    ASSERT_FALSE(plan.empty());
    EXPECT_THAT(plan[0], HasSubstr("firings_open_idx"));
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM firings WHERE dismissed_at IS NULL AND undone_at = 'c'"), 1);
}

TEST(Database, ChecksumIsSha384OfTheExactText) {
    // FIPS 180-2 test vector for "abc".
    const auto digest = db::sha384("abc");
    std::string hex;
    // Lowercase hex, two digits per byte, to compare with the published vector.
    for (auto b : digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex,
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    // Migration texts are embedded byte for byte, final newline included.
    for (const auto& m : db::migrations()) {
        ASSERT_FALSE(m.sql.empty());
        // The trailing newline is part of the hashed text, so dropping it would change every
        // stored checksum.
        EXPECT_EQ(m.sql.back(), '\n');
        EXPECT_EQ(m.checksum, db::sha384(m.sql));
    }
    // The first migration begins with its header comment, which shows the text starts unaltered.
    EXPECT_TRUE(db::migrations()[0].sql.starts_with("-- Vorix initial schema.\n\n"));
}

// The stored checksums of every existing file depend on these texts: an edit to a shipped
// migration must be a new migration instead. A change here needs that reason.
TEST(Database, EmbeddedMigrationsAreTheShippedTexts) {
    struct Pinned {
        std::int64_t version;
        std::string description;
        std::string sha384;
    };
    const Pinned pinned[] = {
        {1, "init", "09b1753672117554b228ecc198b1ee3581b02a2038effe2c4253845dc529b60df891c8bdf04e1684341adc6eb779994c"},
        {2, "glow animations",
         "410844a4e51234922e06e8f52bec28baa378b6c0297240f86ad490821e0918e848f672a87d443a6a70783b46de1059c0"},
        {3, "rename sparkle effect",
         "d0291b51d369a5ec9be8bdef6b25368c09b845568aed74fad04adfd71b487960f00c4a36b3878013f3674691a0af4492"},
        {4, "glow name", "3a32539efb58142f9211925d745f222a1382c4433e4de3c3e91a4d7ad872fdab38a26e3803aa1c28d18ee04a64f0e084"},
    };
    const auto& embedded = db::migrations();
    // Adding a migration requires adding a pinned row here as well.
    ASSERT_EQ(embedded.size(), std::size(pinned));
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        std::string hex;
        for (auto b : embedded[i].checksum) hex += fmt::format("{:02x}", b);
        EXPECT_EQ(embedded[i].version, pinned[i].version);
        EXPECT_EQ(embedded[i].description, pinned[i].description);
        // The failure message names the version whose text no longer matches its pinned digest.
        EXPECT_EQ(hex, pinned[i].sha384) << "migration " << pinned[i].version << " was edited";
    }
}

// A migration that fails partway is rolled back as a whole, and the migrations before it stay
// applied.
TEST(Database, FailedMigrationLeavesNoTrace) {
    TempDir tmp;
    auto conn = open_plain(tmp / db::kDatabaseFile);
    std::vector<db::Migration> set = {db::migrations()[0]};
    // The first statement succeeds and the second fails, so only a rollback can remove half_done.
    const std::string broken = "CREATE TABLE half_done (x);\nINSERT INTO no_such_table VALUES (1);\n";
    // Fields in order: version, description, SQL text and its checksum.
    set.push_back(db::Migration{2, "broken", broken, db::sha384(broken)});
    auto pass = db::run_migration_pass(*conn, set);
    ASSERT_FALSE(pass);
    EXPECT_THAT(pass.error().error.message(), HasSubstr("while executing migration 2: no such table: no_such_table"));
    // Autocommit is back on, so no transaction was left open after the failure.
    EXPECT_TRUE(conn->autocommit());
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    // Only version 1 stays recorded. The failed version 2 leaves no record.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM _vorlix_migrations"), 1) << "version 1 stays applied";
}

}  // namespace
}  // namespace vorlix
