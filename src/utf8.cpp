#include "utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vorlix::utf8 {

std::size_t well_formed_multibyte(std::string_view text, std::size_t at, std::size_t& bad) {
    // ICU reads at most four bytes for one character: a window keeps its 32-bit indices safe.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s, i, window, c);
    if (c < 0) {
        bad = static_cast<std::size_t>(i);
        return 0;
    }
    return static_cast<std::size_t>(i);
}

namespace {

// Where the first ill-formed subsequence starts, or the size when there is none.
std::size_t first_bad(std::string_view text) {
    std::size_t at = 0;
    std::size_t bad = 0;
    while (at < text.size()) {
        const std::size_t n = well_formed_at(text, at, bad);
        if (n == 0) return at;
        at += n;
    }
    return text.size();
}

void append_lossy(std::string& out, std::string_view text) {
    std::size_t at = 0;
    std::size_t run = 0;  // start of the well-formed stretch not yet copied
    std::size_t bad = 0;
    while (at < text.size()) {
        if (const std::size_t n = well_formed_at(text, at, bad)) {
            at += n;
            continue;
        }
        out.append(text.data() + run, at - run);
        out += kReplacement;
        at += bad;
        run = at;
    }
    out.append(text.data() + run, at - run);
}

}  // namespace

bool is_valid(std::string_view text) { return first_bad(text) == text.size(); }

void make_valid(std::string& text) {
    const std::size_t from = first_bad(text);
    if (from == text.size()) return;
    std::string out(text, 0, from);
    append_lossy(out, std::string_view(text).substr(from));
    text = std::move(out);
}

std::size_t length(std::string_view text) {
    // Every character has exactly one byte that is not a continuation byte.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace vorlix::utf8
