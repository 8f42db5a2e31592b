/*
 * Checks the time helpers: rfc3339 writes UTC with the shortest exact fraction in groups of three
 * digits, utc_date gives the calendar day, and the texts rfc3339 writes sort in time order.
 */
#include <gtest/gtest.h>

#include "time_util.hpp"

namespace vorlix {
namespace {

using namespace std::chrono;

// 120ms + 300us prints ".120300", not ".1203": trailing zeros are trimmed only down to the next
// group of three digits.
TEST(TimeUtil, Rfc3339ShowsTheFewestExactFractionDigits) {
    const sys_days day = 2026y / March / 1;
    const auto base = day + 8h + 15min + 2s;
    struct Case {
        system_clock::duration extra;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2026-03-01T08:15:02+00:00"},
        {500ms, "2026-03-01T08:15:02.500+00:00"},
        {123456us, "2026-03-01T08:15:02.123456+00:00"},
        {1ns, "2026-03-01T08:15:02.000000001+00:00"},
        {120ms + 300us, "2026-03-01T08:15:02.120300+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(base + c.extra), c.text);
    // Midnight and before the epoch still read as calendar UTC.
    EXPECT_EQ(rfc3339(sys_days(1969y / December / 31) + 23h + 59min + 59s), "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(utc_date(day + 23h + 59min + 59s + 999ms), "2026-03-01");
    EXPECT_EQ(utc_date(day + 24h), "2026-03-02");
}

TEST(TimeUtil, TextsSortInTimeOrder) {
    const sys_days day = 2026y / January / 9;
    std::vector<system_clock::time_point> times = {day + 1s, day + 1s + 1ms, day + 1s + 10ms, day + 2s, day + 10s,
                                                    day + 10h, sys_days(2026y / January / 10)};
    // A whole second sorts before its fractions because '+' comes before '.': "…01+00:00" is less
    // than "…01.001+00:00".
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(rfc3339(times[i - 1]), rfc3339(times[i]));
}

}  // namespace
}  // namespace vorlix
