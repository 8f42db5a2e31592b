#pragma once
// Reading JSON text that comes from outside (a page's message, a stored setting) with a
// bound on nesting. The JSON library builds, copies and writes a value by recursion, so a
// value nested 100,000 deep overflows the stack: the depth is counted while the text is
// scanned, before any value exists. Errors name the position and the offending token.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace vorlix::json {

// Deeper than any record or setting of the program needs, and far from the stack's end.
inline constexpr std::size_t kMaxDepth = 64;

// One JSON value (white space around it allowed), or an error such as
// "nested deeper than 64 levels", "NaN at byte 23 is not a JSON value" or
// "the number 1e400 at byte 23 is out of the range of a double".
Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace vorlix::json
