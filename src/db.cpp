/*
 * Opens the program's SQLite file through a pool, brings its schema up to date from the embedded
 * migrations and seeds a default glow style. init_db creates the directory, connects, then calls
 * migrate, which runs run_migration_pass up to kMigrationAttempts times, each on a connection of
 * its own. A pass creates the record table, refuses a failed record or a recorded version the set
 * lacks, and applies each unrecorded migration in a transaction with its record. When a stored
 * checksum differs from the embedded one, migrate overwrites the stored checksum and runs another
 * pass. Any other failure is logged, printed to standard error and returned with the database path
 * as context.
 */
#include "db.hpp"

#include <glib.h>

#include <cstdio>
#include <algorithm>
#include <system_error>

#include "embedded_migrations.hpp"
#include "logging.hpp"

namespace vorlix::db {

namespace {

// Log target of every message this file writes.
constexpr const char* kTarget = "vorlix_lib::db";
// Passes numbered 0 to 8; repairs only after passes 0 to 7.
constexpr int kMigrationAttempts = 9;

}  // namespace

// GLib's GChecksum: GLib is already part of the program (GTK), so no further crypto library.
std::vector<std::uint8_t> sha384(std::string_view data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA384);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    // The buffer starts at 48 bytes, the SHA-384 digest size g_checksum_get_digest needs; length
    // comes back as the bytes written and the resize below trims to it.
    std::vector<std::uint8_t> digest(48);
    gsize length = digest.size();
    g_checksum_get_digest(sum, digest.data(), &length);
    g_checksum_free(sum);
    digest.resize(length);
    return digest;
}

const std::vector<Migration>& migrations() {
    // Built once, on the first call, as a function-local static; each checksum covers the exact
    // embedded SQL bytes, so any change to a migration's text changes its checksum.
    static const std::vector<Migration> all = [] {
        std::vector<Migration> out;
        for (const auto& m : embedded_migrations()) {
            out.push_back(Migration{m.version, std::string(m.description), std::string(m.sql), sha384(m.sql)});
        }
        return out;
    }();
    return all;
}

namespace {

// drifted is passed only for a checksum mismatch, and only that case makes migrate repair and
// retry instead of stopping.
std::unexpected<PassFailure> pass_error(Error e, std::optional<std::int64_t> drifted = std::nullopt) {
    return std::unexpected(PassFailure{drifted, std::move(e)});
}

// The record is written with execution_time -1 inside the transaction, and the measured
// nanoseconds are stored by a separate update after the commit; if that update fails, the
// migration stays applied with -1 and the error is still returned.
Result<void> apply(sql::Connection& conn, const Migration& m) {
    const auto started = std::chrono::steady_clock::now();
    {
        // A failed migration leaves no trace: its script and its record go together.
        VX_TRY(auto tx, sql::Transaction::begin(conn));
        VX_CHECK(conn.execute_script(m.sql));
        VX_CHECK(conn.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                          "VALUES (?1, ?2, TRUE, ?3, -1)",
                                          kMigrationTable),
                              {m.version, m.description, m.checksum}));
        VX_CHECK(tx.commit());
    }
    // The time covers the transaction's begin and commit as well as the script.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    VX_CHECK(conn.execute(fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", kMigrationTable),
                          {static_cast<std::int64_t>(elapsed.count()), m.version}));
    return {};
}

}  // namespace

std::expected<void, PassFailure> run_migration_pass(sql::Connection& conn, const std::vector<Migration>& set) {
    // IF NOT EXISTS lets every pass, on a new file or an old one, start the same way.
    auto created = conn.execute_script(fmt::format(R"(CREATE TABLE IF NOT EXISTS {} (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)",
                                                   kMigrationTable));
    if (!created) return pass_error(std::move(created).error());

    auto dirty = conn.fetch_optional<std::int64_t>(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationTable), {},
        [](const sql::Row& row) { return row.first_i64(); });
    if (!dirty) return pass_error(std::move(dirty).error());
    // A record with success = false blocks every pass until it is removed by hand; apply in this
    // file only ever writes TRUE.
    if (*dirty) {
        return pass_error(Error::format(
            "migration {} is partially applied; remove its record from {} by hand before starting again", **dirty,
            kMigrationTable));
    }

    struct Applied {
        std::int64_t version;
        sql::Blob checksum;
    };
    auto applied = conn.fetch_all<Applied>(
        fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationTable), {},
        [](const sql::Row& row) -> Result<Applied> {
            VX_TRY(auto version, row.get_i64("version"));
            VX_TRY(auto checksum, row.get_blob("checksum"));
            return Applied{version, std::move(checksum)};
        });
    if (!applied) return pass_error(std::move(applied).error());

    // Every recorded version must be in the set: a database holding a version this set lacks is
    // refused before any migration runs.
    for (const auto& record : *applied) {
        const bool known = std::any_of(set.begin(), set.end(), [&](const Migration& m) { return m.version == record.version; });
        if (!known) {
            return pass_error(Error::format(
                "migration {} was previously applied but is missing in the resolved migrations", record.version));
        }
    }

    // Walks the set in its order, ascending for migrations(). A recorded version with a matching
    // checksum is skipped, a mismatch stops the pass with drifted_version set, and each unrecorded
    // one is applied. Example: records 1 and 2, set 1 to 4: 3 then 4 are applied; if 4 fails, 3
    // stays committed.
    for (const auto& m : set) {
        const auto found = std::find_if(applied->begin(), applied->end(),
                                        [&](const Applied& a) { return a.version == m.version; });
        if (found != applied->end()) {
            if (found->checksum != m.checksum) {
                return pass_error(Error::format("migration {} was previously applied but has been modified", m.version),
                                  m.version);
            }
            continue;
        }
        if (auto r = apply(conn, m); !r) {
            // The cause's whole chain is folded into one message, so the returned error has a
            // single frame.
            return pass_error(Error::format("while executing migration {}: {}", m.version, r.error().chain()));
        }
    }
    return {};
}

namespace {

Result<void> migrate(const sql::Pool& pool, const std::filesystem::path& db_path) {
    const auto& set = migrations();
    for (int attempt = 0; attempt < kMigrationAttempts; ++attempt) {
        // The connection lives only inside this lambda, so it is gone before a repair runs through
        // the pool.
        auto pass = [&]() -> std::expected<void, PassFailure> {
            auto conn = pool.acquire();
            if (!conn) return pass_error(std::move(conn).error());
            return run_migration_pass(**conn, set);
        }();
        if (pass) return {};
        PassFailure& failure = pass.error();
        // Only attempts 0 to 7 repair, one drifted migration each, since a pass stops at its first
        // mismatch. Example: eight drifted migrations are repaired by attempts 0 to 7 and attempt
        // 8 succeeds; with nine, attempt 8 fails and falls through to the error path.
        if (failure.drifted_version && attempt < kMigrationAttempts - 1) {
            const std::int64_t version = *failure.drifted_version;
            log::warn(kTarget,
                      "migration {} checksum drifted (attempt {}); rewriting stored checksum to match embedded file "
                      "and re-running",
                      version, attempt);
            // No end check: drifted_version is set only from a migration of this same set, so the
            // search finds it.
            const auto& embedded = *std::find_if(set.begin(), set.end(), [&](const Migration& m) { return m.version == version; });
            auto rewrite = pool.execute(fmt::format("UPDATE {} SET checksum = ?1 WHERE version = ?2", kMigrationTable),
                                        {embedded.checksum, version});
            if (!rewrite) {
                return std::unexpected(
                    std::move(rewrite).error().context(fmt::format("rewriting checksum for migration {}", version)));
            }
            // The next attempt runs the whole pass again, from creating the table on.
            continue;
        }
        // The chain goes to the log and to standard error; the returned error keeps its frames and
        // gains one naming the path.
        const std::string path = db_path.string();
        log::error(kTarget, "running migrations failed against {}: {}\n  full chain: {}", path,
                   failure.error.message(), failure.error.chain());
        std::fprintf(stderr, "vorlix: migration failed against %s: %s\n", path.c_str(), failure.error.chain().c_str());
        return std::unexpected(std::move(failure.error).context(fmt::format("running migrations against {}", path)));
    }
    // Unreachable: the last attempt never repairs.
    std::abort();
}

}  // namespace

Result<sql::Pool> init_db(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    // A directory that already exists gives no error, so is_directory also catches a path that
    // exists but is not a directory.
    if (ec || !std::filesystem::is_directory(data_dir)) {
        // A file in its place is named as such, not as the "File exists" of the failed mkdir.
        std::error_code probe;
        const bool file_in_place = std::filesystem::exists(data_dir, probe);
        // Example: a regular file at data_dir gives "not a directory"; a failed mkdir with nothing
        // in its place gives the system's message.
        Error cause(ec && !file_in_place ? ec.message() : std::string("not a directory"));
        return std::unexpected(std::move(cause).context(fmt::format("creating app data dir at {}", data_dir.string())));
    }
    const auto db_path = data_dir / kDatabaseFile;

    sql::ConnectOptions connect;
    connect.path = db_path;
    auto pool = sql::Pool::connect(connect);
    if (!pool) {
        // Start-up failure prints only the outer message: the cause (a read-only file, say)
        // goes to the log and to standard error here.
        const std::string path = db_path.string();
        log::error(kTarget, "opening sqlite at {} failed: {}", path, pool.error().chain());
        std::fprintf(stderr, "vorlix: opening sqlite at %s failed: %s\n", path.c_str(), pool.error().chain().c_str());
        return std::unexpected(std::move(pool).error().context(fmt::format("opening sqlite at {}", path)));
    }

    // The seed below reads and writes glow_styles, so it runs only against the migrated schema.
    VX_CHECK(migrate(*pool, db_path));

    VX_TRY(auto conn, pool->acquire());
    VX_TRY(auto styles, conn->fetch_one<std::int64_t>("SELECT COUNT(*) FROM glow_styles", {},
                                                       [](const sql::Row& row) { return row.first_i64(); }));
    // Checked on every start: an empty table, however it got empty, gets the one default style
    // again.
    if (styles == 0) {
        VX_CHECK(conn->execute(
            "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect) "
            "VALUES ('[\"top\"]', 120, '#8AB4F8', 0.6, 0, 'none')"));
    }
    return pool;
}

}  // namespace vorlix::db
