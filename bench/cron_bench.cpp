// Calls of next_occurrence per second, parsing included as in the scheduler, which keeps
// no parsed form.

#include <chrono>

#include <benchmark/benchmark.h>

#include "scheduler/cron.hpp"

namespace {

using namespace std::chrono;

void BM_NextOccurrence(benchmark::State& state, const char* expr) {
    // The starting instant moves on each call so that the search does not always take
    // the same path; it wraps after about four years.
    const auto base = sys_days{year{2024} / 1 / 1} + 10h + 30s;
    constexpr auto stride = 13h + 17min + 250ms;
    int i = 0;
    for (auto _ : state) {
        auto r = vorlix::scheduler::next_occurrence(expr, base + stride * i);
        benchmark::DoNotOptimize(r);
        if (++i == 2600) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_NextOccurrence, every_5_minutes, "*/5 * * * *");
BENCHMARK_CAPTURE(BM_NextOccurrence, weekdays_at_9, "0 9 * * 1-5");
BENCHMARK_CAPTURE(BM_NextOccurrence, 13th_or_friday, "30 14 13 * 5");
BENCHMARK_CAPTURE(BM_NextOccurrence, last_day, "0 0 L * *");
BENCHMARK_CAPTURE(BM_NextOccurrence, last_friday, "0 12 * * 5L");
BENCHMARK_CAPTURE(BM_NextOccurrence, first_tuesday, "0 8 ? * 2#1");
BENCHMARK_CAPTURE(BM_NextOccurrence, nearest_weekday, "15 10 1W * *");
BENCHMARK_CAPTURE(BM_NextOccurrence, impossible_30_feb, "0 0 30 2 *");

}  // namespace
