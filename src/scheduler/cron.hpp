#pragma once
// Cron expressions of the reminders: five fields (minute, hour, day of month, month, day
// of week), evaluated in UTC only. Every call parses the text afresh; nothing is cached.
//
// Specifiers are checked against a set of feature bits per field. A specifier that its
// field does not allow is refused; dL and d#n outside the day of week have messages of
// their own, any other with "Bit 0b... is not supported by the current features 0b...".

#include <chrono>
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace vorlix::scheduler {

using UtcTime = std::chrono::system_clock::time_point;  // nanosecond precision in libstdc++: ends in 2262
// Fire times reach the search limit of year 5000, which nanoseconds cannot hold. Compare them
// with a clock reading only after to_cron_time: mixing the two would convert to nanoseconds.
using CronTime = std::chrono::sys_time<std::chrono::microseconds>;
inline CronTime to_cron_time(UtcTime t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

// The specifier bits.
inline constexpr std::uint8_t kCronLast = 0b0000'0001;            // L alone (every field)
inline constexpr std::uint8_t kCronLastWeekday = 0b0000'0010;     // dL: last weekday d of the month
inline constexpr std::uint8_t kCronNthWeekday = 0b0000'0100;      // d#n: n-th weekday d of the month
inline constexpr std::uint8_t kCronClosestWeekday = 0b0000'1000;  // dW: weekday nearest to day d

// What each field allows.
inline constexpr std::uint8_t kCronMinuteFeatures = kCronLast;
inline constexpr std::uint8_t kCronHourFeatures = kCronLast;
inline constexpr std::uint8_t kCronDayOfMonthFeatures = kCronLast | kCronClosestWeekday;
inline constexpr std::uint8_t kCronMonthFeatures = kCronLast;
inline constexpr std::uint8_t kCronDayOfWeekFeatures = kCronLast | kCronLastWeekday | kCronNthWeekday;

// No fire time is searched at or beyond the start of this year.
inline constexpr int kCronSearchLimitYear = 5000;

// First fire time strictly after `after` (second 0, zero fraction). Errors: plain one-frame vorlix::Error.
Result<CronTime> next_occurrence(std::string_view expr, UtcTime after);
// Only whether the expression parses; one that can never fire passes.
Result<void> validate_cron(std::string_view expr);

Error invalid_cron_expression_error(std::string_view expr, std::string_view parser_message);  // "invalid cron expression '{}': {}"
Error no_next_occurrence_error(std::string_view expr, std::string_view parser_message);       // "no next occurrence for '{}': {}"
Error invalid_cron_error(std::string_view parser_message);                                    // "invalid cron: {}"

}  // namespace vorlix::scheduler
