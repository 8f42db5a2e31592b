#include "time_util.hpp"

#include <fmt/format.h>

namespace vorlix {

namespace {

struct Parts {
    std::chrono::year_month_day day;
    std::chrono::hh_mm_ss<std::chrono::nanoseconds> time;
};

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
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::string utc_date(std::chrono::system_clock::time_point t) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.day.year()), static_cast<unsigned>(p.day.month()),
                       static_cast<unsigned>(p.day.day()));
}

}  // namespace vorlix
