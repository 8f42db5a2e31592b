#pragma once
// The error record every command answers with: a kind and a message.

#include <expected>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace vorlix {

struct CommandError {
    std::string kind;
    std::string message;

    bool operator==(const CommandError&) const = default;
};

// Failures without a kind of their own become kind "error"; none adds a prefix.
// A database or JSON failure is an Error like any other, so it keeps its own text.
CommandError command_error_from_db(Error failure);
CommandError command_error_from_json(Error failure);
CommandError command_error_from_text(std::string text);
// Only the outermost message: the causes stay in the logs.
CommandError command_error_from_error(Error failure);

// A command body's early return on a database failure.
inline std::unexpected<CommandError> db_failure(Error failure) {
    return std::unexpected(command_error_from_db(std::move(failure)));
}

// A value past one of the bounds of what commands store (input_records.hpp): kind "error",
// naming the field, what it holds and the bound, e.g.
// "`name` holds 1200 characters, more than the 1000 allowed".
std::expected<void, CommandError> check_limit(std::string_view field, std::size_t given, std::size_t max,
                                              std::string_view unit);

// The rejection value: {"kind":…,"message":…}, in this order.
std::string command_error_to_value(CommandError error);

}  // namespace vorlix
