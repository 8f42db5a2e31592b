/*
 * Formats system-clock instants as RFC 3339 UTC text or as a bare UTC date, and parses RFC 3339
 * text back into an instant kept as whole seconds plus nanoseconds. Both formatters go through
 * split, which breaks a time point into a civil day and a nanosecond time of day. The parser walks
 * the text once with a shared cursor, reading fixed-width fields and single separators, and checks
 * value ranges only after the whole text has matched. UtcInstant::time_point converts back to the
 * system clock only when the clock can hold the result.
 */
#include "time_util.hpp"

#include <fmt/format.h>

namespace vorlix {

namespace {

struct Parts {
    std::chrono::year_month_day day;
    std::chrono::hh_mm_ss<std::chrono::nanoseconds> time;
};

// floor, not truncation toward zero, keeps instants before 1970 on the previous day with a
// non-negative time of day: one second before the epoch gives 1969-12-31 and 23:59:59.
Parts split(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto days = floor<std::chrono::days>(ns);
    return {year_month_day(days), hh_mm_ss<nanoseconds>(ns - days)};
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const Parts p = split(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.day.year()),
                                  static_cast<unsigned>(p.day.month()), static_cast<unsigned>(p.day.day()),
                                  p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
    const auto nanos = p.time.subseconds().count();
    if (nanos != 0) {
        // Picks the shortest width that loses nothing: 120,000,000 ns prints ".120", 1,500,000 ns
        // prints ".001500", and 1,500 ns needs all nine digits, ".000001500".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    // The zero offset is always written numerically, never as "Z".
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::string utc_date(std::chrono::system_clock::time_point t) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.day.year()), static_cast<unsigned>(p.day.month()),
                       static_cast<unsigned>(p.day.day()));
}

// Keeps only the UTC instant and drops the offset the text carried.
std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
    const auto parsed = parse_rfc3339_with_offset(text);
    if (!parsed) return std::nullopt;
    return parsed->instant;
}

// Hand-written: the standard library here has no chrono parse, and GLib's ISO 8601 reader
// keeps only microseconds and accepts forms that RFC 3339 does not.
std::optional<OffsetInstant> parse_rfc3339_with_offset(std::string_view s) {
    using namespace std::chrono;
    std::size_t i = 0;
    // Reads exactly `width` ASCII digits at the cursor and advances past them only on success, so
    // a short or non-digit field fails without moving i.
    auto digits = [&](std::size_t width) -> std::optional<int> {
        if (i + width > s.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        i += width;
        return value;
    };
    // Consumes one character when the predicate accepts it; at the end of the text it reports
    // false.
    auto take = [&](auto accepts) {
        if (i >= s.size() || !accepts(s[i])) return false;
        ++i;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };

    const auto y = digits(4);
    if (!y || !take(is('-'))) return std::nullopt;
    const auto mo = digits(2);
    if (!mo || !take(is('-'))) return std::nullopt;
    const auto d = digits(2);
    if (!d || !take([](char c) { return c == 'T' || c == 't'; })) return std::nullopt;
    const auto h = digits(2);
    if (!h || !take(is(':'))) return std::nullopt;
    const auto mi = digits(2);
    if (!mi || !take(is(':'))) return std::nullopt;
    const auto sec = digits(2);
    if (!sec) return std::nullopt;

    std::int64_t nanos = 0;
    if (take(is('.'))) {
        std::size_t count = 0;
        // Every fraction digit is consumed, but only the first nine are kept, so extra precision
        // is truncated, not rounded.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++count) {
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
        }
        if (count == 0) return std::nullopt;
        // Scales the kept digits up to nanoseconds: ".5" reads 5 and becomes 500,000,000.
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }

    minutes offset{0};
    // A numeric offset must be sign, two digits, colon, two digits, at most 23:59; "-05:30" gives
    // -330 minutes.
    if (!take([](char c) { return c == 'Z' || c == 'z'; })) {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        const bool negative = s[i++] == '-';
        const auto oh = digits(2);
        if (!oh || !take(is(':'))) return std::nullopt;
        const auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (negative) offset = -offset;
    }
    // Any trailing character after the offset rejects the whole text.
    if (i != s.size()) return std::nullopt;

    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // date.ok() rejects days such as February 30 and months such as 13. These range checks run
    // only after the syntax has fully matched.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;  // 60: a leap second
    // Subtracting the offset turns local time into UTC: "10:00:00+02:00" becomes 08:00:00 UTC. A
    // second of 60 simply rolls into the next minute.
    return OffsetInstant{UtcInstant{sys_days(date) + hours(*h) + minutes(*mi) + seconds(*sec) - offset, nanos}, offset};
}

std::optional<std::chrono::system_clock::time_point> UtcInstant::time_point() const {
    using namespace std::chrono;
    using Tp = system_clock::time_point;
    // Whole seconds the clock can hold either way, leaving room for the fraction.
    constexpr auto kMax = duration_cast<std::chrono::seconds>(Tp::duration::max()).count() - 1;
    // Both limits are pulled in by one second so that adding the sub-second nanos cannot leave the
    // clock's range.
    constexpr auto kMin = duration_cast<std::chrono::seconds>(Tp::duration::min()).count() + 1;
    const auto whole = seconds.time_since_epoch().count();
    if (whole > kMax || whole < kMin) return std::nullopt;
    // duration_cast truncates any nanoseconds finer than the clock's tick.
    return Tp(duration_cast<Tp::duration>(std::chrono::seconds(whole) + nanoseconds(nanos)));
}

}  // namespace vorlix
