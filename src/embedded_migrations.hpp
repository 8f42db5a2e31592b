#pragma once
// The schema migrations compiled into the program from migrations/*.sql.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlix {

struct EmbeddedMigration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;  // the file's exact bytes
};

// In ascending version order.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace vorlix
