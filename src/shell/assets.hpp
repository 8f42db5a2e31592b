#pragma once
// The web front end compiled into the program: a read-only table of files, each kept as one
// Brotli stream, generated at build time by tools/embed_assets.cpp. The shell turns request
// paths into keys and serves the decompressed bytes; nothing here touches a display.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vorlix::shell {

struct Asset {
    std::string_view key;         // "/settings/index.html"
    std::string_view compressed;  // one plain Brotli stream
    std::size_t size = 0;         // bytes once decompressed
    std::string_view mime;        // "text/html", "text/javascript", …
    // For an HTML page: the 'sha256-…' source expressions of its inline scripts.
    std::span<const std::string_view> inline_script_hashes;
};

struct AssetTable {
    // Exact-key lookup; nullptr when the key is not in the table.
    const Asset* (*find)(std::string_view key) = nullptr;
    // The 'sha256-…' source expressions of every script file in the table.
    std::span<const std::string_view> script_hashes;
    std::size_t count = 0;
    std::span<const Asset> entries;  // sorted by key
};

// The slot of a key in a generated table of 2^bits slots: FNV-1a started from a per-table
// seed, then a multiplicative mix so the top bits depend on every byte. The embedding tool
// searches the seed that gives each key a slot of its own.
constexpr std::size_t asset_slot(std::uint64_t seed, unsigned bits, std::string_view key) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    h ^= h >> 29;
    return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ull) >> (64 - bits));
}

// The file's bytes; an error when the stream is damaged or its length is not `size`.
Result<std::string> decompress(const Asset& asset);

// The key a request path is served from. The query and fragment take no part; one trailing
// "/" is dropped, then the path is percent-decoded; the path itself, then path + ".html",
// then path + "/index.html" are tried. An empty path, a path matching nothing and a path
// that does not decode (a bad escape or a NUL byte) are all served "/index.html".
std::string asset_key_for_path(const AssetTable& table, std::string_view request_path);

// `base_policy` with the table's script hashes and the page's own inline-script hashes
// added to its script-src directive (and to script-src-elem, which overrides it for script
// elements, if present). Without a script-src one is added, starting from the sources of
// default-src, which governed scripts until then.
std::string content_security_policy(std::string_view base_policy, const AssetTable& table,
                                    const Asset& asset);

struct Served {
    std::string body;
    std::string mime;
    std::optional<std::string> csp;  // HTML pages only
};

// What the shell answers for a request path. Fails only when the table lacks its root page
// or a stream does not decompress.
Result<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view base_policy);

}  // namespace vorlix::shell
