#pragma once
// The error record every command answers with: a kind and a message.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace vorlix {

struct CommandError {
    CommandError(std::string kind, std::string message) : kind(std::move(kind)), message(std::move(message)) {}
    // A failure without a kind of its own: kind "error" and only the outermost message, the
    // causes stay in the logs. Implicit, so that VX_TRY and VX_CHECK in a command body answer
    // with the failure of the call they wrap, as they pass it on in the core.
    CommandError(const Error& failure) : kind("error"), message(failure.message()) {}

    std::string kind;
    std::string message;

    bool operator==(const CommandError&) const = default;
};

// A value past one of the bounds of what commands store (input_records.hpp): kind "error",
// naming the field, what it holds and the bound, e.g.
// "`name` holds 1200 characters, more than the 1000 allowed".
std::expected<void, CommandError> check_limit(std::string_view field, std::size_t given, std::size_t max,
                                              std::string_view unit);

// The rejection value: {"kind":…,"message":…}, in this order.
std::string command_error_to_value(CommandError error);

}  // namespace vorlix
