// The cron dialect, parsed and searched by hand: its messages are part of what users
// see, and no library answers with exactly these.

#include "scheduler/cron.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "strings.hpp"

namespace vorlix::scheduler {

// Used by next_occurrence when parsing fails; quotes the expression in front of the parser's
// message.
Error invalid_cron_expression_error(std::string_view expr, std::string_view parser_message) {
    return Error::format("invalid cron expression '{}': {}", expr, parser_message);
}

// Used by next_occurrence when search finds no fire minute; it always receives
// kSearchLimitExceeded.
Error no_next_occurrence_error(std::string_view expr, std::string_view parser_message) {
    return Error::format("no next occurrence for '{}': {}", expr, parser_message);
}

// Used by validate_cron; unlike the other two it leaves the expression out of the text.
Error invalid_cron_error(std::string_view parser_message) {
    return Error::format("invalid cron: {}", parser_message);
}

namespace {

using namespace std::chrono;
using SysMinutes = sys_time<minutes>;

// Reported for every empty search result, including patterns that search rejects at once, such as
// "L * * * *", whose minute field selects nothing.
constexpr std::string_view kSearchLimitExceeded = "CronScheduler time search limit exceeded.";

// A parser failure is the message itself; it is built only when parsing fails.
using Status = std::expected<void, std::string>;
// Parser failures are built through this, so each field error is a plain string until parse wraps
// it with "Component error: ".
std::unexpected<std::string> bad(std::string_view message) { return std::unexpected(std::string(message)); }

// Bit sets of the values each field selects. Days of week are kept as 0-6 (7 folded into 0).
struct Pattern {
    // Needs 64 bits because minute 59 is bit 59.
    std::uint64_t minutes = 0;               // bits 0-59
    std::uint32_t hours = 0;                 // bits 0-23
    // Bit 0 stays unused; day d is bit d, matching the mask built by day_mask.
    std::uint32_t days = 0;                  // bits 1-31
    std::uint32_t closest_weekday = 0;       // bits 1-31: the d of each dW
    bool last_day = false;                   // L in the day of month
    std::uint16_t months = 0;                // bits 1-12
    std::uint8_t weekdays = 0;               // bits 0-6
    std::uint8_t last_weekdays = 0;          // bits 0-6: the d of each dL
    // For example "1#2" sets bit 2 of nth[1]; day_mask turns bit n into the date first + 7 * (n -
    // 1).
    std::array<std::uint8_t, 7> nth{};       // per weekday, bits 1-5: the n of each d#n
    bool dom_restricted = false;             // the field is not "*"
    bool dow_restricted = false;

    // True when the weekday field selects nothing, as with a lone "L" there, which is accepted but
    // sets no bit.
    bool no_weekday() const {
        return weekdays == 0 && last_weekdays == 0 && std::ranges::all_of(nth, [](std::uint8_t n) { return n == 0; });
    }
};

// The order must match kFields and the position of each field in the expression: parse turns the
// index i into a Field by a cast.
enum class Field { minute, hour, day_of_month, month, day_of_week };

struct FieldInfo {
    std::uint32_t min;
    std::uint32_t max;
    // A bit set of the kCron feature flags; FieldParser::feature checks it before accepting an L,
    // # or W item.
    std::uint8_t features;
};

// The day of week runs to 7 so that both 0 and 7 mean Sunday; store folds 7 onto 0.
constexpr std::array<FieldInfo, 5> kFields{{
    {0, 59, kCronMinuteFeatures},
    {0, 23, kCronHourFeatures},
    {1, 31, kCronDayOfMonthFeatures},
    {1, 12, kCronMonthFeatures},
    {0, 7, kCronDayOfWeekFeatures},
}};

// Month names map to index + 1 (1-12) and day names to index (0-6, Sunday first), both compared
// ignoring ASCII case.
constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Nickname {
    std::string_view name;
    std::string_view expr;
};
// A nickname replaces the whole trimmed text before it is split into fields, matched ignoring
// case.
constexpr std::array<Nickname, 6> kNicknames{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// Plain decimal digits; a number too large for 32 bits is no number.
std::optional<std::uint32_t> parse_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    // from_chars rejects a sign and reports 32-bit overflow as an error; a leftover character such
    // as the "L" of "5L" fails the ptr check.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_name(std::string_view s, Field field) {
    if (field == Field::month) {
        for (std::size_t i = 0; i < kMonthNames.size(); ++i)
            if (equals_ignoring_ascii_case(s, kMonthNames[i])) return static_cast<std::uint32_t>(i + 1);
    } else if (field == Field::day_of_week) {
        for (std::size_t i = 0; i < kDayNames.size(); ++i)
            if (equals_ignoring_ascii_case(s, kDayNames[i])) return static_cast<std::uint32_t>(i);
    }
    // Minute, hour and day of month have no names.
    return std::nullopt;
}

// A number or, where the field has them, a name.
std::optional<std::uint32_t> parse_value(std::string_view s, Field field) {
    // Digits are tried first, so only non-numeric text reaches the name tables.
    if (auto v = parse_digits(s)) return v;
    return parse_name(s, field);
}

// The end of a weekday range: "sun" there means 7, so that mon-sun is 1-7.
std::optional<std::uint32_t> parse_range_end(std::string_view s, Field field) {
    // "sun" as a range start stays 0; only as the end does it become 7, so "mon-sun" is the
    // ascending 1-7.
    if (field == Field::day_of_week && equals_ignoring_ascii_case(s, "sun")) return 7;
    return parse_value(s, field);
}

bool is_star(std::string_view s) { return s == "*"; }

// Sets lo, lo + step, ... up to hi; select(0, 59, 15) gives bits 0, 15, 30 and 45.
std::uint64_t select(std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
    std::uint64_t bits = 0;
    for (std::uint32_t v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
    return bits;
}

// Collects the plain values of one field in values_ and writes them into the pattern only in
// store(); L, # and W items write straight into the pattern.
class FieldParser {
public:
    FieldParser(Field field, Pattern& pattern)
        : field_(field), info_(kFields[static_cast<std::size_t>(field)]), pattern_(pattern) {}

    // Stops at the first failing item; an empty item, as in "1,,2" or a trailing comma, falls
    // through to "Invalid number.".
    Status parse(std::string_view text) {
        std::size_t pos = 0;
        while (true) {
            const std::size_t comma = text.find(',', pos);
            // With no comma left, npos as the length takes the rest of the text.
            if (auto r = item(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos)); !r) return r;
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
        store();
        return {};
    }

private:
    Status item(std::string_view s) {
        // Order matters: '/' is tested first so "1-5/2" is a stepped range, and the numeric and
        // name forms go before the L and W suffix checks so "5L" and "15W" reach their own
        // parsers.
        if (s.find('/') != std::string_view::npos) return step(s);
        if (s.find('-') != std::string_view::npos) return range(s);
        if (s.find('#') != std::string_view::npos) return nth(s);
        if (is_star(s)) {
            values_ |= select(info_.min, info_.max, 1);
            return {};
        }
        // A lone L is accepted in every field but sets no bit outside the day of month.
        if (s.size() == 1 && ascii_lower(s[0]) == 'l') {
            // Accepted everywhere; only the day of month gives it a meaning.
            if (field_ == Field::day_of_month) pattern_.last_day = true;
            return {};
        }
        if (auto v = parse_value(s, field_)) {
            // The day of week accepts 7 here; store later folds it onto Sunday.
            if (*v < info_.min || *v > info_.max) return bad("Number out of bounds.");
            values_ |= std::uint64_t{1} << *v;
            return {};
        }
        if (!s.empty() && ascii_lower(s.back()) == 'l') return last_weekday(s);
        if (s.find_first_of("wW") != std::string_view::npos) return closest_weekday(s);
        return bad("Invalid number.");
    }

    // */n, a-b/n or a/n.
    Status step(std::string_view s) {
        const std::size_t slash = s.find('/');
        const std::string_view base = s.substr(0, slash);
        const std::string_view step_text = s.substr(slash + 1);
        // Rejects "/5" and "1/2/3".
        if (base.empty() || step_text.find('/') != std::string_view::npos) return bad("Invalid stepped range syntax.");

        std::uint32_t lo = info_.min;
        std::uint32_t hi = info_.max;
        if (!is_star(base)) {
            if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
                const std::string_view end_text = base.substr(dash + 1);
                if (end_text.find('-') != std::string_view::npos) return bad("Invalid range syntax in stepping.");
                const auto a = parse_value(base.substr(0, dash), field_);
                if (!a) return bad("Invalid range start.");
                const auto b = parse_range_end(end_text, field_);
                if (!b) return bad("Invalid range end.");
                // The range must ascend, so "20-10/5" is refused rather than wrapped around;
                // "10-20/5" in minutes gives 10, 15 and 20.
                if (*a < info_.min || *b > info_.max || *a > *b) return bad("Range is out of bounds in stepping.");
                lo = *a;
                hi = *b;
            } else {
                const auto a = parse_value(base, field_);
                if (!a) return bad("Invalid range start.");
                if (*a < info_.min) return bad("Range is out of bounds in stepping.");
                if (*a > info_.max) return bad("Value exceeded max after stepping.");
                // A single start runs to the field's maximum: "5/20" in minutes gives 5, 25 and
                // 45.
                lo = *a;
            }
        }

        const auto n = parse_digits(step_text);
        // A step above 255 counts as invalid, and zero gets its own message.
        if (!n || *n > 255) return bad("Invalid step.");
        if (*n == 0) return bad("Step cannot be zero.");
        values_ |= select(lo, hi, *n);
        return {};
    }

    // a-b.
    Status range(std::string_view s) {
        const std::size_t dash = s.find('-');
        const std::string_view end_text = s.substr(dash + 1);
        if (end_text.find('-') != std::string_view::npos) return bad("Invalid range syntax.");
        const auto a = parse_value(s.substr(0, dash), field_);
        if (!a) return bad("Invalid start of range.");
        const auto b = parse_range_end(end_text, field_);
        if (!b) return bad("Invalid end of range.");
        // No wrap-around: "fri-mon" fails because 5 > 1.
        if (*a < info_.min || *b > info_.max || *a > *b) return bad("Range out of bounds.");
        values_ |= select(*a, *b, 1);
        return {};
    }

    // Only the L and # flags have their own wording; any other missing feature is reported as the
    // two bit patterns.
    Status feature(std::uint8_t bit) const {
        if (info_.features & bit) return {};
        if (bit == kCronLastWeekday) return bad("L not allowed in the current field.");
        if (bit == kCronNthWeekday) return bad("Nth specifier # not allowed in the current field.");
        return std::unexpected(fmt::format("Bit 0b{:08b} is not supported by the current features 0b{:08b}.",
                                           static_cast<unsigned>(bit), static_cast<unsigned>(info_.features)));
    }

    // The weekday in front of L or #.
    std::expected<std::uint32_t, std::string> weekday(std::string_view s) const {
        const auto d = parse_value(s, field_);
        if (!d) return bad("Invalid number.");
        // Only the upper bound is checked; the weekday field's lower bound is 0, so the unsigned
        // value cannot be below it.
        if (*d > info_.max)
            return std::unexpected(fmt::format("Position {} is out of bounds for the current range ({}-{}).", *d,
                                               info_.min, info_.max));
        // Folds 7 (Sunday) onto 0, so "7L" and "0L" mean the same.
        return *d % 7;
    }

    // d#n.
    Status nth(std::string_view s) {
        if (auto r = feature(kCronNthWeekday); !r) return r;
        const std::size_t hash = s.find('#');
        const auto d = weekday(s.substr(0, hash));
        if (!d) return std::unexpected(d.error());
        const auto n = parse_digits(s.substr(hash + 1));
        if (!n) return bad("Invalid nth specifier.");
        // A 5th weekday may not exist in a month; day_mask then masks it off.
        if (*n < 1 || *n > 5) return bad("Nth specifier out of bounds.");
        pattern_.nth[*d] |= static_cast<std::uint8_t>(1u << *n);
        return {};
    }

    // dL.
    Status last_weekday(std::string_view s) {
        if (auto r = feature(kCronLastWeekday); !r) return r;
        const auto d = weekday(s.substr(0, s.size() - 1));
        if (!d) return std::unexpected(d.error());
        pattern_.last_weekdays |= static_cast<std::uint8_t>(1u << *d);
        return {};
    }

    // dW.
    Status closest_weekday(std::string_view s) {
        if (auto r = feature(kCronClosestWeekday); !r) return r;
        // W must be the last character and appear once, so "1W5" and a bare "W" both fail.
        if (s.find_first_of("wW") != s.size() - 1) return bad("Invalid day for closest weekday.");
        const auto d = parse_digits(s.substr(0, s.size() - 1));
        if (!d) return bad("Invalid day for closest weekday.");
        if (*d < 1 || *d > 31) return bad("Day for closest weekday out of bounds.");
        pattern_.closest_weekday |= 1u << *d;
        return {};
    }

    void store() {
        switch (field_) {
            case Field::minute: pattern_.minutes = values_; break;
            case Field::hour: pattern_.hours = static_cast<std::uint32_t>(values_); break;
            case Field::day_of_month: pattern_.days = static_cast<std::uint32_t>(values_); break;
            case Field::month: pattern_.months = static_cast<std::uint16_t>(values_); break;
            case Field::day_of_week:
                // Bit 7 (Sunday as 7) is folded onto bit 0: "5-7" selects Friday, Saturday and
                // Sunday.
                pattern_.weekdays = static_cast<std::uint8_t>((values_ | (values_ >> 7)) & 0x7F);
                break;
        }
    }

    Field field_;
    const FieldInfo& info_;
    Pattern& pattern_;
    std::uint64_t values_ = 0;
};

std::expected<Pattern, std::string> parse(std::string_view expr) {
    // The copy is made only when a '?' is present; it must outlive expr, which then views it.
    std::string replaced;
    if (expr.find('?') != std::string_view::npos) {
        replaced.assign(expr);
        std::ranges::replace(replaced, '?', '*');
        expr = replaced;
    }
    std::string_view text = trim_ascii_space(expr);
    if (text.empty()) return bad("CronPattern cannot be an empty string.");
    for (const auto& nick : kNicknames) {
        if (equals_ignoring_ascii_case(text, nick.name)) {
            text = nick.expr;
            break;
        }
    }

    std::array<std::string_view, 5> fields;
    std::size_t count = 0;
    // Fields are separated by runs of ASCII space; fields past the fifth are counted but not
    // stored, so the count can tell six fields from other wrong counts.
    for (std::size_t i = 0; i < text.size();) {
        if (is_ascii_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_ascii_space(text[end])) ++end;
        if (count < fields.size()) fields[count] = text.substr(i, end - i);
        ++count;
        i = end;
    }
    if (count == 6)
        return bad("Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.");
    if (count != 5)
        return bad("Invalid pattern: Pattern must consist of five fields (minute, hour, day of month, month and day of "
                   "week).");

    Pattern p;
    // Fields are parsed in order, so the first bad field is the one reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (auto r = FieldParser(static_cast<Field>(i), p).parse(fields[i]); !r)
            return std::unexpected("Component error: " + r.error());
    }
    // Taken from the raw field text, so "*" and the '?' that became it are the only unrestricted
    // forms.
    p.dom_restricted = !is_star(fields[2]);
    p.dow_restricted = !is_star(fields[4]);
    return p;
}

// ---- search ----

constexpr std::uint64_t bit(unsigned i) { return std::uint64_t{1} << i; }
// Days 0, 7, 14, 21 and 28 after a first one.
constexpr std::uint64_t kWeekly = bit(0) | bit(7) | bit(14) | bit(21) | bit(28);

unsigned days_in_month(int y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects m in 1-12.
    return m == 2 && year{y}.is_leap() ? 29 : kDays[m - 1];
}

// 0 for Sunday.
unsigned weekday_of_first(int y, unsigned m) {
    // c_encoding gives 0 for Sunday, matching the weekday bits.
    return weekday{sys_days{year{y} / month{m} / day{1}}}.c_encoding();
}

// Days of this month matched by the dW items, including a Friday or Monday that an item
// of a neighbouring month pushes into it.
std::uint64_t closest_weekdays(std::uint32_t items, int y, unsigned m, unsigned last, unsigned wd1) {
    // Each item d that exists this month is moved to the nearest weekday: a Saturday moves back to
    // Friday unless it is the 1st, and a Sunday moves on to Monday unless it is the last day.
    std::uint64_t out = 0;
    for (std::uint32_t rest = items; rest != 0; rest &= rest - 1) {
        const auto d = static_cast<unsigned>(std::countr_zero(rest));
        if (d > last) continue;
        const unsigned wd = (wd1 + d - 1) % 7;
        if (wd == 6) {
            if (d > 1) out |= bit(d - 1);
        } else if (wd == 0) {
            if (d < last) out |= bit(d + 1);
        } else {
            out |= bit(d);
        }
    }
    // Next month's 1st on a Saturday: the Friday before is our last day.
    if ((items & bit(1)) && (wd1 + last) % 7 == 6) out |= bit(last);
    // Last month's last day on a Sunday: the Monday after is our 1st.
    const unsigned prev_last = m == 1 ? 31 : days_in_month(y, m - 1);
    // (wd1 + 6) % 7 is the weekday of the day before our 1st; January looks back at December's 31.
    if ((items & bit(prev_last)) && (wd1 + 6) % 7 == 0) out |= bit(1);
    return out;
}

// The days of a month (bits 1-31) on which the expression fires.
std::uint64_t day_mask(const Pattern& p, int y, unsigned m) {
    const unsigned last = days_in_month(y, m);
    // Sets bits 1 to last: last = 30 gives bits 1-30.
    const std::uint64_t in_month = (bit(last + 1) - 1) & ~bit(0);
    if (!p.dom_restricted && !p.dow_restricted) return in_month;

    // The weekday of the 1st is only needed for weekday items or dW; otherwise it stays 0, unused.
    const unsigned wd1 = (p.dow_restricted || p.closest_weekday) ? weekday_of_first(y, m) : 0;
    std::uint64_t dom = 0;
    if (p.dom_restricted) {
        dom = p.days;
        if (p.last_day) dom |= bit(last);
        if (p.closest_weekday) dom |= closest_weekdays(p.closest_weekday, y, m, last, wd1);
    }
    std::uint64_t dow = 0;
    if (p.dow_restricted) {
        // Weekday of the month's last day.
        const unsigned wd_last = (wd1 + last - 1) % 7;
        for (unsigned w = 0; w < 7; ++w) {
            // Date of the first weekday w: with the 1st a Wednesday (3) and w Monday (1), 1 + (1 +
            // 7 - 3) % 7 = 6.
            const unsigned first = 1 + (w + 7 - wd1) % 7;
            // Reaches first + 28, which can pass the month's end; the final in_month mask removes
            // it.
            if (p.weekdays & bit(w)) dow |= kWeekly << first;
            for (unsigned rest = p.nth[w]; rest != 0; rest &= rest - 1)
                dow |= bit(first + 7 * (static_cast<unsigned>(std::countr_zero(rest)) - 1));
            // Steps back from the last day to weekday w: a month ending on Wednesday (3) gives its
            // last Friday (5) at last - 5.
            if (p.last_weekdays & bit(w)) dow |= bit(last - (wd_last + 7 - w) % 7);
        }
    }
    // With both fields restricted a day matching either one fires; otherwise only the restricted
    // field counts.
    const std::uint64_t days = p.dom_restricted && p.dow_restricted ? (dom | dow) : p.dom_restricted ? dom : dow;
    return days & in_month;
}

// The first fire time of a matching day at or after hour:minute.
std::optional<std::pair<unsigned, unsigned>> first_time(const Pattern& p, unsigned h, unsigned mi) {
    // Minutes at or after mi in hour h if it is selected; otherwise the earliest minute of the
    // next selected hour. Hours {9, 17}, minutes {0, 30} and 9:45 give 17:00.
    if (p.hours & bit(h)) {
        if (const std::uint64_t later = p.minutes & (~std::uint64_t{0} << mi))
            return std::pair{h, static_cast<unsigned>(std::countr_zero(later))};
    }
    // After 23 there is no later hour that day.
    const std::uint32_t later_hours = h < 23 ? p.hours & (~std::uint32_t{0} << (h + 1)) : 0;
    if (later_hours == 0) return std::nullopt;
    return std::pair{static_cast<unsigned>(std::countr_zero(later_hours)),
                     static_cast<unsigned>(std::countr_zero(p.minutes))};
}

// The first fire minute at or after `from`, month by month; a month's matching days
// come as one bit set, so a day, hour or minute is never tried one by one.
std::optional<SysMinutes> search(const Pattern& p, SysMinutes from) {
    // A field that selects nothing can never fire, so the search does not start.
    if (p.minutes == 0 || p.hours == 0 || p.months == 0) return std::nullopt;
    // When only the weekday field is restricted and selects nothing, no day can match; with both
    // restricted the day of month may still match.
    if (p.dow_restricted && !p.dom_restricted && p.no_weekday()) return std::nullopt;

    const sys_days start_day = floor<days>(from);
    const year_month_day ymd{start_day};
    int y = static_cast<int>(ymd.year());
    unsigned m = static_cast<unsigned>(ymd.month());
    unsigned d = static_cast<unsigned>(ymd.day());
    // The start is split into date, hour and minute, all in UTC.
    const auto minute_of_day = static_cast<unsigned>((from - start_day).count());
    unsigned h = minute_of_day / 60;
    unsigned mi = minute_of_day % 60;

    // Impossible dates such as 30 February are not caught up front; the loop runs month by month
    // until kCronSearchLimitYear and then gives up.
    while (y < kCronSearchLimitYear) {
        // Keeps month m and the later selected months of this year.
        const std::uint32_t later_months = p.months & (~std::uint32_t{0} << m);
        if (later_months == 0) {
            // No later month this year: the first selected month of the next year, from day 1 at
            // 00:00.
            ++y;
            m = static_cast<unsigned>(std::countr_zero(p.months));
            d = 1, h = 0, mi = 0;
            continue;
        }
        // Jumping to a later month restarts at its 1st at 00:00; staying in the start month keeps
        // the start day and time.
        if (const auto next = static_cast<unsigned>(std::countr_zero(later_months)); next != m) {
            m = next;
            d = 1, h = 0, mi = 0;
        }
        for (std::uint64_t mask = day_mask(p, y, m) & (~std::uint64_t{0} << d); mask != 0; mask &= mask - 1) {
            const auto day_of_month = static_cast<unsigned>(std::countr_zero(mask));
            // Days after the start day begin at 00:00.
            if (day_of_month != d) h = 0, mi = 0;
            // A day with no time left goes on to the next matching day.
            if (const auto t = first_time(p, h, mi))
                return sys_days{year{y} / month{m} / day{day_of_month}} + hours{t->first} + minutes{t->second};
        }
        // The month is used up: restart at the 1st of the next month, which the loop top filters
        // by the month set.
        if (++m > 12) m = 1, ++y;
        d = 1, h = 0, mi = 0;
    }
    return std::nullopt;
}

}  // namespace

// Only parses, never searches, so an expression that parses but can never fire, such as "0 0 30 2
// *", passes here and fails only in next_occurrence.
Result<void> validate_cron(std::string_view expr) {
    if (auto p = parse(expr); !p) return std::unexpected(invalid_cron_error(p.error()));
    return {};
}

Result<CronTime> next_occurrence(std::string_view expr, UtcTime after) {
    const auto p = parse(expr);
    if (!p) return std::unexpected(invalid_cron_expression_error(expr, p.error()));
    // Strictly after `after`: both 10:15:00 and 10:15:30 search from 10:16, so the minute that
    // just fired is never returned again.
    const auto found = search(*p, floor<minutes>(after) + minutes{1});
    if (!found) return std::unexpected(no_next_occurrence_error(expr, kSearchLimitExceeded));
    // Converted to CronTime's own duration.
    return time_point_cast<CronTime::duration>(*found);
}

}  // namespace vorlix::scheduler
