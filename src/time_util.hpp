#pragma once
// UTC time stamps as the database and the pages carry them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// RFC 3339 in UTC: "2026-03-01T08:15:02+00:00"; a fraction only when there are
// nanoseconds, in the fewest of 3, 6 or 9 digits that show it exactly. Such texts sort
// in time order.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// The UTC day "%Y-%m-%d".
std::string utc_date(std::chrono::system_clock::time_point t);

// A parsed instant, whole seconds and nanoseconds apart, so that years far from 1970
// (beyond what a nanosecond time_point holds) still read.
struct UtcInstant {
    std::chrono::sys_seconds seconds;
    std::int64_t nanos = 0;  // 0 to 999,999,999

    // The same instant on the system clock; nothing when it lies outside the clock's range.
    std::optional<std::chrono::system_clock::time_point> time_point() const;
    bool operator==(const UtcInstant&) const = default;
};

// Reads an RFC 3339 date-time: "T" or "t" between date and time, "Z", "z" or a numeric
// offset (converted to UTC), any number of fraction digits (nanoseconds are kept).
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The same reading, keeping the offset the text carried (zero for "Z").
struct OffsetInstant {
    UtcInstant instant;
    std::chrono::minutes offset{0};
    bool operator==(const OffsetInstant&) const = default;
};
std::optional<OffsetInstant> parse_rfc3339_with_offset(std::string_view text);

}  // namespace vorlix
