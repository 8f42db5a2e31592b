/*
 * Serves the embedded front end. serve maps a request path to a table key, decompresses that asset
 * to its recorded size and, for HTML only, builds a Content-Security-Policy. The policy is the
 * base policy with the table's and the page's script hashes added to its script directives. Paths
 * are cut at "?" or "#", lose one trailing slash and are percent-decoded, then tried as is, with
 * ".html" and with "/index.html"; anything unmatched or undecodable falls back to the root page.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <vector>

#include <brotli/decode.h>

#include "strings.hpp"

namespace vorlix::shell {

namespace {

constexpr std::string_view root_page = "/index.html";

// -1 marks a character that is not a hex digit, which makes the caller reject the whole path.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nothing on a request path may decode to a NUL byte: no key holds one.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // A '%' needs two more characters after it: "%4" (size 2, i 0) fails because 2 >= 2,
            // while "%41" decodes to 'A'.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // This check covers both a literal NUL and one produced by "%00".
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

struct Directive {
    std::string_view name;
    std::string_view sources;  // after the name, trimmed
    std::size_t end = 0;       // offset in the policy just past the directive's last character
};

// Splits on ';'. The loop runs while start <= size, so the piece after the last ';' is also looked
// at, and empty pieces are skipped. Because `text` is a view into `policy`, its pointer difference
// gives its offset. For "default-src 'self'; script-src 'self'", script-src starts at 20 and its
// end is 37.
std::vector<Directive> directives(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        // find returns npos when no ';' is left, and min clamps that to the end of the policy.
        const std::size_t semi = std::min(policy.find(';', start), policy.size());
        const std::string_view raw = policy.substr(start, semi - start);
        const std::string_view text = trim_ascii_space(raw);
        if (!text.empty()) {
            // The name runs up to the first ASCII space, or over the whole text when there is
            // none.
            const auto name_end = static_cast<std::size_t>(std::ranges::find_if(text, is_ascii_space) - text.begin());
            const auto offset = static_cast<std::size_t>(text.data() - policy.data());
            out.push_back({text.substr(0, name_end), trim_ascii_space(text.substr(name_end)), offset + text.size()});
        }
        start = semi + 1;
    }
    return out;
}

const Directive* first_named(const std::vector<Directive>& all, std::string_view name) {
    // A repeated directive is ignored by browsers: only the first counts.
    const auto it =
        std::ranges::find_if(all, [&](const Directive& d) { return equals_ignoring_ascii_case(d.name, name); });
    return it == all.end() ? nullptr : &*it;
}

}  // namespace

// The buffer is exactly `size` long. Comparing `decoded` with it afterwards also rejects a stream
// that ends short.
Result<std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    // The buffer is exactly `size` long: a longer stream fails with "needs more output".
    const auto result = BrotliDecoderDecompress(asset.compressed.size(),
                                                reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                                                &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return failf("cannot decompress the embedded file {}", asset.key);
    if (decoded != asset.size)
        return failf("the embedded file {} decompressed to {} bytes instead of {}", asset.key, decoded, asset.size);
    return out;
}

// For example "/settings/?tab=x" becomes "/settings" and is tried as "/settings", "/settings.html"
// and "/settings/index.html". "/" becomes empty and so gives the root page.
std::string asset_key_for_path(const AssetTable& table, std::string_view request_path) {
    std::string_view path = request_path.substr(0, std::min(request_path.find_first_of("?#"), request_path.size()));
    if (path.ends_with('/')) path.remove_suffix(1);
    const auto decoded = percent_decode(path);
    if (!decoded || decoded->empty()) return std::string(root_page);
    for (const std::string_view suffix : {std::string_view(), std::string_view(".html"), std::string_view("/index.html")}) {
        std::string key = *decoded;
        key += suffix;
        if (table.find(key) != nullptr) return key;
    }
    return std::string(root_page);
}

std::string content_security_policy(std::string_view base_policy, const AssetTable& table, const Asset& asset) {
    std::string hashes;
    // Each hash is preceded by a space, so the whole string can be inserted right after a
    // directive's last character.
    for (const auto list : {table.script_hashes, asset.inline_script_hashes}) {
        for (const std::string_view h : list) {
            hashes += ' ';
            hashes += h;
        }
    }
    if (hashes.empty()) return std::string(base_policy);

    const auto all = directives(base_policy);
    std::vector<std::size_t> insert_at;
    for (const std::string_view name : {"script-src", "script-src-elem"}) {
        if (const Directive* d = first_named(all, name)) insert_at.push_back(d->end);
    }
    std::string policy(base_policy);
    // With neither script directive present, a new script-src is appended. For example
    // "default-src 'self';" becomes "default-src 'self'; script-src 'self'" followed by the
    // hashes.
    if (insert_at.empty()) {
        const Directive* fallback = first_named(all, "default-src");
        // Without default-src scripts were unrestricted; the program's own files still must load.
        const std::string_view sources = fallback != nullptr ? fallback->sources : "'self'";
        std::string_view kept = trim_ascii_space(policy);
        while (!kept.empty() && (kept.back() == ';' || is_ascii_space(kept.back()))) kept.remove_suffix(1);
        std::string out(kept);
        if (!out.empty()) out += "; ";
        out += "script-src";
        if (!sources.empty()) {
            out += ' ';
            out += sources;
        }
        return out + hashes;
    }
    // Inserting at the larger offset first keeps the smaller offset valid, because text inserted
    // later in the string does not move earlier positions.
    std::ranges::sort(insert_at, std::greater{});
    for (const std::size_t at : insert_at) policy.insert(at, hashes);
    return policy;
}

Result<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view base_policy) {
    const std::string key = asset_key_for_path(table, request_path);
    const Asset* asset = table.find(key);
    if (asset == nullptr) return failf("the embedded front end has no {}", key);
    VX_TRY(std::string body, decompress(*asset));
    Served served{std::move(body), std::string(asset->mime), std::nullopt};
    // Only HTML responses get a policy; every other type keeps csp empty.
    if (asset->mime == "text/html") served.csp = content_security_policy(base_policy, table, *asset);
    return served;
}

}  // namespace vorlix::shell
