/*
 * Builds the two error shapes commands use: the bound check passes when `given` is at most `max`,
 * e.g. 1000 of 1000 passes and 1001 fails, and the writer emits kind before message.
 */
#include "command_error.hpp"

#include <fmt/format.h>

#include "json_write.hpp"

namespace vorlix {

std::expected<void, CommandError> check_limit(std::string_view field, std::size_t given, std::size_t max,
                                              std::string_view unit) {
    if (given <= max) return {};
    return std::unexpected(
        CommandError{"error", fmt::format("`{}` holds {} {}, more than the {} allowed", field, given, unit, max)});
}

std::string command_error_to_value(CommandError error) {
    std::string out;
    json::ObjectWriter(out).field("kind", error.kind).field("message", error.message).close();
    return out;
}

}  // namespace vorlix
