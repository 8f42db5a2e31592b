#pragma once
// Text helpers for the program's own syntaxes (log filters, cron, accelerators, policies,
// SQL): ASCII rules only, the same whatever the locale. Unicode white space is for user
// text that the rules say to trim that way.

#include <algorithm>
#include <concepts>
#include <string>
#include <string_view>

namespace vorlix {

// Space, tab, line feed, vertical tab, form feed and carriage return: the C locale's set.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A through Z become a through z; every other unit, non-ASCII ones included, is kept.
template <std::integral Char>
constexpr Char ascii_lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? Char(c - Char('A') + Char('a')) : c;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

constexpr std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Unicode White_Space removed at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view utf8);

}  // namespace vorlix
