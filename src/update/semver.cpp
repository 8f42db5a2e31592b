/*
 * Reads version text strictly and orders two versions by precedence. parse cuts the text from the
 * right: the build after the first '+', then the pre-release after the first '-' of what remains,
 * then exactly three numeric core fields. precedence compares the cores, then the pre-release
 * identifiers, and never reads the build.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vorlix::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Always gives at least one part, with an empty one for each empty stretch. "" gives [""] and
// "1..2" gives ["1", "", "2"], which the checks then refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Identifiers of the pre-release or the build: non-empty, [0-9A-Za-z-]; numeric pre-release
// identifiers without leading zeros.
bool identifiers_ok(const std::vector<std::string_view>& ids, bool numeric_rule) {
    return std::all_of(ids.begin(), ids.end(), [&](std::string_view id) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
        return !(numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0');
    });
}

// Numeric identifiers may exceed 64 bits: without leading zeros, the longer is larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Depends on leading zeros having been refused already: "10" is longer than "9", so it is
    // larger, and numbers of equal length compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto bad = [&] { return failf("\"{}\" is not a semantic version", text); };
    std::string_view rest = text;
    SemVer v;
    // '+' is cut first because the build may contain '-': "1.0.0+b-1" keeps "b-1" as the build
    // instead of reading "-1" as a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        const auto build = rest.substr(plus + 1);
        if (!identifiers_ok(split_dots(build), false)) return bad();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        const auto ids = split_dots(rest.substr(dash + 1));
        if (!identifiers_ok(ids, true)) return bad();
        v.pre.assign(ids.begin(), ids.end());
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) return bad();
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = core[i];
        if (n.empty() || !all_digits(n) || (n.size() > 1 && n.front() == '0')) return bad();
        // A number past 64 bits makes from_chars report out of range, and it is refused like any
        // other bad field.
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), *fields[i]);
        if (ec != std::errc{} || end != n.data() + n.size()) return bad();
    }
    return v;
}

std::weak_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // With equal cores this is empty <=> non-empty, so "1.0.0" follows "1.0.0-rc.1", and two
    // releases are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // a release follows its pre-releases
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string_view x = a.pre[i], y = b.pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        std::strong_ordering c = xn && yn   ? compare_numeric(x, y)
                                 : xn != yn ? (xn ? std::strong_ordering::less : std::strong_ordering::greater)
                                            : x.compare(y) <=> 0;
        if (c != 0) return c;
    }
    // When every shared identifier is equal, the longer list wins, so "1.0.0-alpha" precedes
    // "1.0.0-alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace vorlix::update
