#pragma once
// `get_stats_summary` and `get_stats_history`: read-only views of the daily statistics.

#include <chrono>
#include <cstdint>
#include <functional>

#include "app_state.hpp"
#include "dispatcher.hpp"

namespace vorlix::commands {

// Totals, the average time to dismiss (0 without dismissals) and the count of the UTC day of `now`.
CommandResult get_stats_summary(const AppState& state, std::chrono::system_clock::time_point now);
// The latest `days` rows (clamped to 1..365), newest first; days without a row are absent.
CommandResult get_stats_history(const AppState& state, std::int64_t days);

void register_stats_commands(Dispatcher& dispatcher);

}  // namespace vorlix::commands
