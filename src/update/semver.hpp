#pragma once
// Semantic Versioning 2.0.0: strict reading and precedence, which is what decides whether a
// release is newer than the running program.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vorlix::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
    std::string build;             // build metadata, kept but never compared

    // "1.2.3", "1.0.0-alpha.1", "1.0.0+20130313144700": no leading "v", no leading zeros in
    // numbers, no empty identifiers.
    static Result<SemVer> parse(std::string_view text);
};

// Precedence: major, minor and patch numerically; a pre-release precedes its release;
// pre-release identifiers compare left to right, numeric ones numerically and below
// alphanumeric ones (ASCII order), a longer list winning a tie. Build metadata is ignored,
// so two versions differing only in it are equivalent.
std::weak_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace vorlix::update
