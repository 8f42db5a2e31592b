#include "command_error.hpp"

#include "json_write.hpp"

namespace vorlix {

namespace {
constexpr const char* kPlainKind = "error";
}

CommandError command_error_from_db(Error failure) { return command_error_from_error(std::move(failure)); }

CommandError command_error_from_json(Error failure) { return command_error_from_error(std::move(failure)); }

CommandError command_error_from_text(std::string text) { return CommandError{kPlainKind, std::move(text)}; }

CommandError command_error_from_error(Error failure) { return CommandError{kPlainKind, failure.message()}; }

std::expected<void, CommandError> check_limit(std::string_view field, std::size_t given, std::size_t max,
                                              std::string_view unit) {
    if (given <= max) return {};
    return std::unexpected(
        command_error_from_text(fmt::format("`{}` holds {} {}, more than the {} allowed", field, given, unit, max)));
}

std::string command_error_to_value(CommandError error) {
    std::string out;
    json::ObjectWriter(out).field("kind", error.kind).field("message", error.message).close();
    return out;
}

}  // namespace vorlix
