#pragma once
// The error record every command answers with: a kind and a message.

#include <string>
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

// The rejection value: {"kind":…,"message":…}, in this order.
std::string command_error_to_value(CommandError error);

}  // namespace vorlix
