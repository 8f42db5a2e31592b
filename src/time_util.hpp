#pragma once
// UTC time stamps as the database and the pages carry them.

#include <chrono>
#include <string>

namespace vorlix {

// RFC 3339 in UTC: "2026-03-01T08:15:02+00:00"; a fraction only when there are
// nanoseconds, in the fewest of 3, 6 or 9 digits that show it exactly. Such texts sort
// in time order.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// The UTC day "%Y-%m-%d".
std::string utc_date(std::chrono::system_clock::time_point t);

}  // namespace vorlix
