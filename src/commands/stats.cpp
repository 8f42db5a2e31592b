/*
 * Answers the statistics commands from the stats_daily table. Each call acquires one connection.
 * The summary sums every row and also reads today's row, keyed by the UTC date of the given
 * instant. The history returns the newest rows up to a clamped count. Both answers are serialised
 * with `to_json`.
 */
#include "commands/stats.hpp"

#include <algorithm>

#include "records.hpp"
#include "time_util.hpp"

namespace vorlix::commands {

namespace {

// COALESCE keeps both sums at 0 on an empty table, so `fetch_one` always gets one row with two
// integers.
constexpr std::string_view kTotals =
    "SELECT COALESCE(SUM(completed_count), 0), COALESCE(SUM(total_time_to_dismiss_ms), 0) FROM stats_daily";
// When no row exists for that date, the fetch gives nothing, and `value_or(0)` below turns that
// into 0.
constexpr std::string_view kToday = "SELECT COALESCE(completed_count, 0) FROM stats_daily WHERE date = ?1";
constexpr std::string_view kHistory =
    "SELECT date, completed_count, total_time_to_dismiss_ms\n"
    "         FROM stats_daily ORDER BY date DESC LIMIT ?1";
constexpr std::int64_t kMinDays = 1;
constexpr std::int64_t kMaxDays = 365;

}  // namespace

CommandResult get_stats_summary(const AppState& state, std::chrono::system_clock::time_point now) {
    VX_TRY(auto conn, state.db.acquire());
    using Totals = std::pair<std::int64_t, std::int64_t>;
    // Columns without names: the sums are read by position.
    VX_TRY(const auto totals, conn->fetch_one<Totals>(kTotals, {}, [](const sql::Row& row) -> Result<Totals> {
        VX_TRY(auto count, row.i64_at(0));
        VX_TRY(auto time, row.i64_at(1));
        return Totals{count, time};
    }));
    // The date is bound as text for the UTC day of `now`, so the summary's "today" follows UTC
    // rather than local time.
    VX_TRY(const auto today, conn->fetch_optional<std::int64_t>(kToday, {sql::bind(utc_date(now))},
                                                                [](const sql::Row& row) { return row.first_i64(); }));

    const auto [count, time] = totals;
    // A count of 4 with a total of 10000 ms gives an average of 2500.0. A count of 0 gives 0.0 and
    // so avoids dividing by zero.
    const double average = count > 0 ? static_cast<double>(time) / static_cast<double>(count) : 0.0;
    return to_json(StatsSummary{count, average, today.value_or(0)});
}

CommandResult get_stats_history(const AppState& state, std::int64_t days) {
    VX_TRY(auto conn, state.db.acquire());
    // The clamp turns 0 or any negative request into 1 row and turns 1000 into 365 rows.
    VX_TRY(const auto rows, conn->fetch_all<DailyStat>(kHistory, {sql::bind(std::clamp(days, kMinDays, kMaxDays))},
                                                       read_daily_stat_row));
    return to_json(rows);
}

void register_stats_commands(Dispatcher& dispatcher) {
    dispatcher.add<>("get_stats_summary", Runs::Task, {}, [](const CommandContext& ctx) {
        return with_state(ctx,
                          [](const AppState& s) { return get_stats_summary(s, std::chrono::system_clock::now()); });
    });
    dispatcher.add<std::int64_t>("get_stats_history", Runs::Task, {"days"},
                                 [](const CommandContext& ctx, std::int64_t days) {
                                     return with_state(ctx, [&](const AppState& s) { return get_stats_history(s, days); });
                                 });
}

}  // namespace vorlix::commands
