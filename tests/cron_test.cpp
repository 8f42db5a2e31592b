/*
 * Checks the cron scheduler's public calls against fixed UTC instants: next_occurrence for the
 * first fire time after a given moment, validate_cron for syntax alone, and the error builders for
 * their message text. Table-driven tests cover field syntax, month-end and weekday rules, parser
 * errors, and expressions that validate but never fire. A walk test chains results so that each
 * fire time seeds the next query. A fixture changes the process time zone to show that evaluation
 * ignores it. Times are compared as RFC 3339 text so that a mismatch prints readable instants.
 */
#include "scheduler/cron.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "time_util.hpp"

namespace {

using namespace std::chrono;
using vorlix::scheduler::next_occurrence;
using vorlix::scheduler::UtcTime;
using vorlix::scheduler::validate_cron;

// Builds an instant from calendar parts as sys_days plus offsets; `frac` adds sub-second parts, so
// utc(2024, 5, 1, 10, 15, 30, 500ms) is half a second past 10:15:30.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, nanoseconds frac = {}) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// Formats through vorlix::rfc3339, so the EXPECT_EQ failures in these tests print dates instead of
// raw tick counts.
std::string text(UtcTime t) { return vorlix::rfc3339(t); }

// One table row: the expression, the instant to search after, and the single fire time the search
// must return.
struct NextCase {
    const char* expr;
    UtcTime after;
    UtcTime expected;
};

// The first fire time must be strictly later than `after`, so a start that is already a fire time
// moves on to the next one.
TEST(CronNextOccurrence, FindsTheFirstFireTimeAfter) {
    const std::vector<NextCase> cases = {
        // Minute boundaries and fractions of `after`.
        {"* * * * *", utc(2024, 5, 1, 10, 15, 30, 500ms), utc(2024, 5, 1, 10, 16)},
        {"* * * * *", utc(2024, 5, 1, 10, 15), utc(2024, 5, 1, 10, 16)},
        {"* * * * *", utc(2024, 5, 1, 10, 14, 59, 999'999'999ns), utc(2024, 5, 1, 10, 15)},
        {"0 9 * * *", utc(2024, 5, 1, 9, 0), utc(2024, 5, 2, 9, 0)},
        {"0 9 * * *", utc(2024, 5, 1, 8, 59, 59, 1ns), utc(2024, 5, 1, 9, 0)},
        {"59 23 31 12 *", utc(2024, 12, 31, 23, 58, 30), utc(2024, 12, 31, 23, 59)},
        // Lists, ranges and steps.
        {"5,10,45 * * * *", utc(2024, 5, 1, 10, 10), utc(2024, 5, 1, 10, 45)},
        {"0 9-17 * * *", utc(2024, 5, 1, 17, 0), utc(2024, 5, 2, 9, 0)},
        {"*/15 * * * *", utc(2024, 5, 1, 10, 46), utc(2024, 5, 1, 11, 0)},
        {"*/90 * * * *", utc(2024, 5, 1, 10, 1), utc(2024, 5, 1, 11, 0)},
        {"10-40/20 * * * *", utc(2024, 5, 1, 10, 31), utc(2024, 5, 1, 11, 10)},
        {"50/5 * * * *", utc(2024, 5, 1, 10, 56), utc(2024, 5, 1, 11, 50)},
        {"0 */6 * * *", utc(2024, 12, 31, 19, 0), utc(2025, 1, 1, 0, 0)},
        {"0 0 1 jul *", utc(2024, 5, 1), utc(2024, 7, 1)},
        {"0 0 1 JUN-AUG/2 *", utc(2024, 6, 2), utc(2024, 8, 1)},
        {"0 0 1 Dec,jan *", utc(2024, 1, 2), utc(2024, 12, 1)},
        // "?" is "*".
        {"0 9 ? * ?", utc(2024, 5, 1, 9, 0), utc(2024, 5, 2, 9, 0)},
        // Last day of the month, Feb 29 across leap years (2100 is none).
        {"0 0 L * *", utc(2024, 2, 10), utc(2024, 2, 29)},
        {"0 0 L * *", utc(2023, 2, 10), utc(2023, 2, 28)},
        {"0 0 L * *", utc(2024, 2, 29), utc(2024, 3, 31)},
        {"0 0 l 2 *", utc(2023, 3, 1), utc(2024, 2, 29)},
        {"0 0 29 2 *", utc(2024, 3, 1), utc(2028, 2, 29)},
        {"0 0 29 2 *", utc(2096, 3, 1), utc(2104, 2, 29)},
        // Nearest weekday, also into the neighbouring month.
        {"0 9 1W * *", utc(2024, 5, 20), utc(2024, 5, 31, 9, 0)},  // June 1st 2024 is a Saturday
        {"0 9 1W * *", utc(2024, 5, 31, 9, 0), utc(2024, 7, 1, 9, 0)},
        {"0 9 1W * *", utc(2024, 8, 31), utc(2024, 9, 2, 9, 0)},    // a Sunday 1st
        {"0 9 15W * *", utc(2024, 6, 1), utc(2024, 6, 14, 9, 0)},   // a Saturday 15th
        {"0 9 31w * *", utc(2024, 3, 20), utc(2024, 4, 1, 9, 0)},   // Sunday March 31st
        {"0 9 10W * *", utc(2024, 5, 1), utc(2024, 5, 10, 9, 0)},
        // Last and n-th weekdays.
        {"0 12 * * 5L", utc(2024, 5, 1), utc(2024, 5, 31, 12, 0)},
        {"0 12 * * 0L", utc(2024, 5, 1), utc(2024, 5, 26, 12, 0)},
        {"0 12 * * 7l", utc(2024, 5, 1), utc(2024, 5, 26, 12, 0)},
        {"0 12 * * FRIL", utc(2024, 5, 1), utc(2024, 5, 31, 12, 0)},
        {"0 8 * * 5#2", utc(2024, 5, 1), utc(2024, 5, 10, 8, 0)},
        {"0 8 ? * sun#1", utc(2024, 5, 1), utc(2024, 5, 5, 8, 0)},
        {"0 8 * * 5#5", utc(2024, 6, 1), utc(2024, 8, 30, 8, 0)},  // no fifth Friday in June or July
        // Day of month OR day of week when both are restricted; only the other one otherwise.
        {"30 14 13 * 5", utc(2024, 5, 10, 14, 30), utc(2024, 5, 13, 14, 30)},
        {"30 14 13 * 5", utc(2024, 5, 13, 14, 30), utc(2024, 5, 17, 14, 30)},
        {"0 0 13 * *", utc(2024, 5, 1), utc(2024, 5, 13)},
        {"0 0 * * 5", utc(2024, 5, 1), utc(2024, 5, 3)},
        {"0 0 15 * L", utc(2024, 5, 1), utc(2024, 5, 15)},
        {"0 0 L * 1", utc(2024, 5, 28), utc(2024, 5, 31)},
        // Weekday numbers and names.
        {"0 0 * * 7", utc(2024, 5, 1), utc(2024, 5, 5)},
        {"0 0 * * 0", utc(2024, 5, 1), utc(2024, 5, 5)},
        {"0 9 * * MON-FRI", utc(2024, 5, 3, 10, 0), utc(2024, 5, 6, 9, 0)},
        {"0 9 * * 1-5", utc(2024, 5, 3, 10, 0), utc(2024, 5, 6, 9, 0)},
        {"0 9 * * mon-sun", utc(2024, 5, 4, 10, 0), utc(2024, 5, 5, 9, 0)},
        {"0 9 * * 1-7", utc(2024, 5, 4, 10, 0), utc(2024, 5, 5, 9, 0)},
        {"0 9 * * 5-7", utc(2024, 5, 5, 10, 0), utc(2024, 5, 10, 9, 0)},
        {"0 9 * * */7", utc(2024, 5, 1), utc(2024, 5, 5, 9, 0)},
        // Nicknames, any letter case, surrounding whitespace.
        {"@daily", utc(2024, 5, 1, 10, 0), utc(2024, 5, 2)},
        {"@DAILY", utc(2024, 5, 1, 10, 0), utc(2024, 5, 2)},
        {"0 0 * * *", utc(2024, 5, 1, 10, 0), utc(2024, 5, 2)},
        {" \t@Hourly\n", utc(2024, 5, 1, 10, 0), utc(2024, 5, 1, 11, 0)},
        {"@weekly", utc(2024, 5, 1), utc(2024, 5, 5)},
        {"@monthly", utc(2024, 5, 1), utc(2024, 6, 1)},
        {"@yearly", utc(2024, 1, 1), utc(2025, 1, 1)},
        {"@annually", utc(2024, 6, 1), utc(2025, 1, 1)},
        // Any run of whitespace separates fields.
        {"  30\t\t8 \n * *   *  ", utc(2024, 5, 1, 9, 0), utc(2024, 5, 2, 8, 30)},
    };
    // Each case runs independently. ASSERT_TRUE ends the whole test at the first failed search, so
    // later cases are skipped once one fails.
    for (const auto& c : cases) {
        // Tags every failure with the expression and the start instant, because the table rows
        // themselves carry no names.
        SCOPED_TRACE(fmt::format("'{}' after {}", c.expr, text(c.after)));
        const auto r = next_occurrence(c.expr, c.after);
        // The streamed chain is built only when the assertion fails, which is the only time `r`
        // holds an error.
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(text(*r), text(c.expected));
    }
}

// Holds the bare parser text. The test checks that text wrapped in two different prefixes, one per
// entry point.
struct BadCase {
    const char* expr;
    const char* parser_message;
};

// Every malformed expression must fail both validate_cron and next_occurrence with a one-frame
// error that contains the same parser message.
TEST(CronErrors, MalformedExpressionsGiveTheParserMessage) {
    const std::vector<BadCase> cases = {
        {"", "CronPattern cannot be an empty string."},
        {" \t\n ", "CronPattern cannot be an empty string."},
        {"0 0 * * * *", "Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration."},
        {"0 * * *", "Invalid pattern: Pattern must consist of five fields (minute, hour, day of month, month and day of "
                    "week)."},
        {"0 0 0 * * * *", "Invalid pattern: Pattern must consist of five fields (minute, hour, day of month, month and day of "
                          "week)."},
        {"@reboot", "Invalid pattern: Pattern must consist of five fields (minute, hour, day of month, month and day of "
                    "week)."},
        {"60 * * * *", "Component error: Number out of bounds."},
        {"* 24 * * *", "Component error: Number out of bounds."},
        {"* * 0 * *", "Component error: Number out of bounds."},
        {"* * * 13 *", "Component error: Number out of bounds."},
        {"* * * * 8", "Component error: Number out of bounds."},
        {"x * * * *", "Component error: Invalid number."},
        {"1,,2 * * * *", "Component error: Invalid number."},
        {"* * * mon *", "Component error: Invalid number."},
        {"* * L5 * *", "Component error: Invalid number."},
        {"* * * * #2", "Component error: Invalid number."},
        {"99999999999 * * * *", "Component error: Invalid number."},
        {"*/0 * * * *", "Component error: Step cannot be zero."},
        {"*/256 * * * *", "Component error: Invalid step."},
        {"*/ * * * *", "Component error: Invalid step."},
        {"*/-1 * * * *", "Component error: Invalid step."},
        {"-1 * * * *", "Component error: Invalid start of range."},
        {"1- * * * *", "Component error: Invalid end of range."},
        {"1-2-3 * * * *", "Component error: Invalid range syntax."},
        {"5-1 * * * *", "Component error: Range out of bounds."},
        {"0-60 * * * *", "Component error: Range out of bounds."},
        {"* * * * fri-mon", "Component error: Range out of bounds."},
        {"a-b/2 * * * *", "Component error: Invalid range start."},
        {"1-b/2 * * * *", "Component error: Invalid range end."},
        {"1-2-3/2 * * * *", "Component error: Invalid range syntax in stepping."},
        {"/2 * * * *", "Component error: Invalid stepped range syntax."},
        {"1/2/3 * * * *", "Component error: Invalid stepped range syntax."},
        {"5-70/2 * * * *", "Component error: Range is out of bounds in stepping."},
        {"* * 0/2 * *", "Component error: Range is out of bounds in stepping."},
        {"70/2 * * * *", "Component error: Value exceeded max after stepping."},
        {"* * * * 5#", "Component error: Invalid nth specifier."},
        {"* * * * 5#6", "Component error: Nth specifier out of bounds."},
        {"* * * * 5#0", "Component error: Nth specifier out of bounds."},
        {"* * 5#2 * *", "Component error: Nth specifier # not allowed in the current field."},
        {"* * 5L * *", "Component error: L not allowed in the current field."},
        {"5L * * * *", "Component error: L not allowed in the current field."},
        {"* * * * 8#2", "Component error: Position 8 is out of bounds for the current range (0-7)."},
        {"* * * * 9L", "Component error: Position 9 is out of bounds for the current range (0-7)."},
        {"* * * * 1W", "Component error: Bit 0b00001000 is not supported by the current features 0b00000111."},
        {"1W * * * *", "Component error: Bit 0b00001000 is not supported by the current features 0b00000001."},
        {"* * * 1W *", "Component error: Bit 0b00001000 is not supported by the current features 0b00000001."},
        {"* * W * *", "Component error: Invalid day for closest weekday."},
        {"* * 1W5 * *", "Component error: Invalid day for closest weekday."},
        {"* * 32W * *", "Component error: Day for closest weekday out of bounds."},
        {"* * 0W * *", "Component error: Day for closest weekday out of bounds."},
        // The first faulty field is the one reported.
        {"60 24 * * *", "Component error: Number out of bounds."},
        {"* 24 * * 1W", "Component error: Number out of bounds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("'{}'", c.expr));
        const auto v = validate_cron(c.expr);
        ASSERT_FALSE(v.has_value());
        // validate_cron prefixes only "invalid cron: ". For "60 * * * *" its single frame is
        // "invalid cron: Component error: Number out of bounds."
        EXPECT_EQ(v.error().frames(), std::vector<std::string>{fmt::format("invalid cron: {}", c.parser_message)});

        // The start instant does not matter here. The expression must be rejected before any
        // search begins.
        const auto n = next_occurrence(c.expr, utc(2024, 5, 1));
        ASSERT_FALSE(n.has_value());
        // next_occurrence quotes the expression exactly as passed, so the empty and
        // whitespace-only cases show up inside the quotes.
        EXPECT_EQ(n.error().frames(),
                  std::vector<std::string>{fmt::format("invalid cron expression '{}': {}", c.expr, c.parser_message)});
    }
}

// These expressions parse, but no date ever matches: 30 February, the 31st of a 30-day month, or L
// in a field other than day of month. The search has to stop at its limit and report that.
TEST(CronErrors, ExpressionsThatNeverFirePassValidationButFindNoTime) {
    struct Case {
        const char* expr;
        UtcTime after;
    };
    const std::vector<Case> cases = {
        {"0 0 30 2 *", utc(2024, 1, 1)},
        {"  0 0 30 2 *  ", utc(2024, 1, 1)},  // reported as stored
        {"0 0 31 4,6,9,11 *", utc(2024, 1, 1)},
        {"L * * * *", utc(2024, 1, 1)},
        {"* L * * *", utc(2024, 1, 1)},
        {"* * * L *", utc(2024, 1, 1)},
        {"* * * * L", utc(2024, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("'{}'", c.expr));
        // Validation succeeds, so a scheduler that only validates would accept these expressions.
        EXPECT_TRUE(validate_cron(c.expr).has_value());
        const auto r = next_occurrence(c.expr, c.after);
        // `*r` is streamed only when the assertion fails, which is when a time was found after
        // all.
        ASSERT_FALSE(r.has_value()) << text(*r);
        // The message quotes the input as given, surrounding spaces included, followed by the
        // search-limit text.
        EXPECT_EQ(r.error().frames(),
                  std::vector<std::string>{fmt::format("no next occurrence for '{}': CronScheduler time search limit "
                                                       "exceeded.",
                                                       c.expr)});
    }
}

// A nanosecond clock ends in April 2262; fire times go on to the search limit.
TEST(Cron, FireTimesReachBeyondTheNanosecondClock) {
    using vorlix::scheduler::CronTime;
    // The expected value is whole days converted to CronTime, so it never passes through utc() or
    // UtcTime.
    struct Case {
        const char* expr;
        UtcTime after;
        std::chrono::sys_days expected;
    };
    // From 2262-01-01 00:00 the next "1 January midnight" is a year later. From 2260-03-01 the
    // next 29 February falls in the leap year 2264.
    const std::vector<Case> cases = {
        {"0 0 1 1 *", utc(2262, 1, 1), std::chrono::sys_days{std::chrono::year{2263} / 1 / 1}},
        {"0 0 29 2 *", utc(2260, 3, 1), std::chrono::sys_days{std::chrono::year{2264} / 2 / 29}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const auto r = next_occurrence(c.expr, c.after);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        // Compared as CronTime values rather than through text().
        EXPECT_EQ(*r, CronTime(c.expected));
    }
}

// Each builder yields exactly one frame that joins its prefix, the quoted expression where there
// is one, and the message.
TEST(CronErrors, BuildersMakePlainOneFrameErrors) {
    using namespace vorlix::scheduler;
    EXPECT_EQ(invalid_cron_expression_error("x", "m").frames(), std::vector<std::string>{"invalid cron expression 'x': m"});
    EXPECT_EQ(no_next_occurrence_error("x", "m").frames(), std::vector<std::string>{"no next occurrence for 'x': m"});
    EXPECT_EQ(invalid_cron_error("m").frames(), std::vector<std::string>{"invalid cron: m"});
}

// Walks a few hundred fire times from fractional starting points: each is later than the
// instant asked about, falls on a whole minute and is itself a fire time.
TEST(CronNextOccurrence, ResultsAreWholeMinutesStrictlyAfter) {
    // Mixes plain, stepped, month-end, nearest-weekday, last-weekday, n-th-weekday,
    // day-of-month-or-weekday and nickname forms.
    const std::vector<const char*> exprs = {"* * * * *", "*/7 3-5 * * *", "0 0 L * *", "15 10 1W * *",
                                            "0 12 * * 5L", "0 8 ? * 2#1", "30 14 13 * 5", "@hourly"};
    // Fractions from zero up to one nanosecond short of a second, so whole-minute rounding is
    // checked at both edges.
    const std::vector<nanoseconds> fractions = {0ns, 1ns, 500ms, 999'999'999ns};
    for (const char* expr : exprs) {
        for (const auto frac : fractions) {
            SCOPED_TRACE(fmt::format("'{}' fraction {}ns", expr, frac.count()));
            // Starts one second before 23:59 on 30 December, so the walks cross a minute, a day
            // and the year boundary.
            UtcTime after = utc(2023, 12, 30, 23, 58, 59, frac);
            // Forty steps per expression and fraction.
            for (int i = 0; i < 40; ++i) {
                const auto r = next_occurrence(expr, after);
                ASSERT_TRUE(r.has_value()) << r.error().chain();
                // Checks that each result is strictly later than the instant asked about.
                ASSERT_GT(*r, after);
                // Flooring to minutes must change nothing, so no seconds or fraction survive in a
                // result.
                ASSERT_EQ(*r, floor<minutes>(*r)) << text(*r);
                // Searching from one nanosecond earlier must return `*r` itself. That proves `*r`
                // is a fire time and that no fire time lies just before it.
                const auto again = next_occurrence(expr, *r - 1ns);
                ASSERT_TRUE(again.has_value());
                ASSERT_EQ(*again, *r);
                // The next start re-adds the fraction. With a zero fraction the start equals the
                // previous result, which exercises the strictly-after rule.
                after = *r + frac;
            }
        }
    }
}

// Sets TZ for one test and restores it afterwards, so the process-wide zone change does not leak
// into other tests.
class CronTimeZone : public ::testing::Test {
protected:
    // Saves any existing TZ before overriding it. tzset makes the C library re-read the variable.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: any local-time use shows
        tzset();
    }
    void TearDown() override {
        // Puts back the saved value, or removes TZ if it was unset before, then calls tzset again
        // so later tests see the original zone.
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Stays empty when TZ was unset at SetUp, which tells TearDown to unset the variable rather
    // than restore a value.
    std::optional<std::string> saved_;
};

// At UTC+14, a local-time 9:00 on 1 May would be 19:00 UTC. Friday 3 May 23:00 UTC is Saturday
// 13:00 local, so a local weekday check would skip it.
TEST_F(CronTimeZone, EvaluatesInUtcWhateverTheMachineZone) {
    const auto r = next_occurrence("0 9 * * *", utc(2024, 5, 1, 0, 0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text(*r), text(utc(2024, 5, 1, 9, 0)));
    const auto friday = next_occurrence("0 23 * * 5", utc(2024, 5, 3, 12, 0));
    ASSERT_TRUE(friday.has_value());
    EXPECT_EQ(text(*friday), text(utc(2024, 5, 3, 23, 0)));
}

}  // namespace
