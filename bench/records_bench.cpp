// Cost of the listing reply and of reading a reminder the settings page sends.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "input_records.hpp"
#include "records.hpp"

namespace {

// Builds n listing entries whose reminder and style ids run from 1 to n, so each reminder has a
// style of its own; the name holds double quotes, so the JSON writer's escaping is part of every
// measured item.
std::vector<vorlix::ReminderWithStyle> listing(std::size_t n) {
    std::vector<vorlix::ReminderWithStyle> items(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& [r, s] = items[i];
        r = {static_cast<std::int64_t>(i + 1), "Drink water \"now\"", "*/20 9-17 * * 1-5", 120,
             static_cast<std::int64_t>(i + 1), 1, "2024-05-01T08:00:00+00:00", "2024-05-01T08:00:00.125+00:00"};
        s = {static_cast<std::int64_t>(i + 1), R"(["top","left"])", 120, "#8AB4F8", 0.6, 1, 1500, "ripple", 250, 250,
             "ribbon", std::nullopt};
    }
    return items;
}

void BM_ListingToJson(benchmark::State& state) {
    // The entries are built once, before the timed loop, so only `to_json` is measured, at 1, 100
    // and 1000 entries.
    const auto items = listing(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text = vorlix::to_json(items);
        benchmark::DoNotOptimize(text);
    }
    // Items are iterations times entries, so the reported rate is reminders written per second,
    // comparable across the three sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListingToJson)->Arg(1)->Arg(100)->Arg(1000);

void BM_ReadNewReminder(benchmark::State& state) {
    // Parsed once, outside the loop, so each iteration times only `read_new_reminder` walking an
    // already built JSON value with a full glow style and a null name colour.
    const auto value = nlohmann::json::parse(R"({"name":"Water","cron_expr":"0 9 * * *","timeout_seconds":60,
        "glow_style":{"edges":["top","left"],"size_px":120,"color":"#8AB4F8","opacity":0.6,"pulse":true,
        "pulse_period_ms":1500,"completion_effect":"ripple","fade_in_ms":250,"fade_out_ms":250,
        "name_position":"ribbon","name_color":null,"id":3}})");
    for (auto _ : state) {
        auto r = vorlix::read_new_reminder(value);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReadNewReminder);

}  // namespace
