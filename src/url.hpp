#pragma once
// Absolute URLs as the WHATWG URL Standard parses and writes them, without a base URL:
// what browsers make of a link, so the opener gets the same link a browser would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vorlix::url {

struct Url {
    std::string scheme;  // lower case
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised; "" for an empty host
    std::optional<std::uint16_t> port;  // none for no port or the scheme's default
    std::vector<std::string> path;      // segments, unless the path is opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The written form ("href"); always ASCII.
    std::string href() const;
};

// Failures carry short texts such as "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" and "invalid international domain name".
Result<Url> parse(std::string_view input);

}  // namespace vorlix::url
