#pragma once
// Text that reaches a page, a URL or the toolkit must be valid UTF-8: WebKit turns a reply
// holding one bad byte into an empty string. Stored text is not always valid (another tool
// or a damaged disk may have written it), so it is decoded lossily, as browsers do: each
// maximal ill-formed subsequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace vorlix::utf8 {

// The replacement character's three bytes.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::size_t well_formed_multibyte(std::string_view text, std::size_t at, std::size_t& bad);

// Bytes from `at` that form one well-formed character: its length; 0 when they do not,
// and then `bad` is the length of the ill-formed subsequence that one U+FFFD replaces.
inline std::size_t well_formed_at(std::string_view text, std::size_t at, std::size_t& bad) {
    if (static_cast<unsigned char>(text[at]) < 0x80) return 1;
    return well_formed_multibyte(text, at, bad);
}

bool is_valid(std::string_view text);
// Every ill-formed subsequence replaced, in place; valid text is left untouched, without a copy.
void make_valid(std::string& text);

// Unicode characters (code points) of valid UTF-8 text.
std::size_t length(std::string_view text);

}  // namespace vorlix::utf8
