#pragma once
// Opening, migrating and seeding the program's one database file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "error.hpp"
#include "sql/pool.hpp"

namespace vorlix::db {

inline constexpr const char* kDatabaseFile = "vorlix.sqlite";
// Where applied migrations are recorded, in the same file.
inline constexpr const char* kMigrationTable = "_vorlix_migrations";

struct Migration {
    std::int64_t version;
    std::string description;
    std::string sql;
    std::vector<std::uint8_t> checksum;  // SHA-384 of sql, 48 bytes
};

// The embedded migrations with their checksums, in ascending version order.
const std::vector<Migration>& migrations();

std::vector<std::uint8_t> sha384(std::string_view data);

// Creates the data directory, opens vorlix.sqlite in it through the pool, applies the
// migrations (repairing drifted checksums) and inserts the default glow style when none exists.
Result<sql::Pool> init_db(const std::filesystem::path& data_dir);

// One migration pass over the given set; exposed so tests can run it against other sets.
struct PassFailure {
    std::optional<std::int64_t> drifted_version;  // set when a stored checksum differs
    Error error;
};
std::expected<void, PassFailure> run_migration_pass(sql::Connection& conn, const std::vector<Migration>& set);

}  // namespace vorlix::db
