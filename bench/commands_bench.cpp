// The reminder commands as the settings page sees them, through the dispatcher: decoding,
// SQL and JSON. Aim: `list_reminders` over 1,000 reminders in 5 ms or less.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "../tests/fake_shell.hpp"
#include "../tests/support.hpp"
#include "commands/reminders.hpp"
#include "db.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"

namespace {

using nlohmann::json;
namespace testing = vorlix::testing;

// Each index gives a distinct name and a daily cron of minute i % 60 and hour i % 24; for example,
// 75 gives "15 3 * * *". Even indexes get a 60-second timeout and odd ones a null timeout.
json new_reminder(int i) {
    return {{"name", fmt::format("Reminder number {}", i)},
            {"cron_expr", fmt::format("{} {} * * *", i % 60, i % 24)},
            {"timeout_seconds", i % 2 == 0 ? json(60) : json(nullptr)},
            {"glow_style",
             {{"edges", {"top", "left"}}, {"size_px", 120}, {"color", "#FF7A1A"}, {"opacity", 0.8},
              {"pulse", true}, {"pulse_period_ms", 1800}, {"completion_effect", "none"}, {"fade_in_ms", 250},
              {"fade_out_ms", 250}, {"name_position", "ribbon"}, {"name_color", nullptr}}}};
}

vorlix::sql::Pool open(const testing::TempDir& dir) {
    auto pool = vorlix::db::init_db(dir.path());
    // The benchmarks cannot run without a database, so a failed init ends the process.
    if (!pool) std::abort();
    return std::move(*pool);
}

// A database and a dispatcher with the reminder commands, as the program assembles them.
struct Setup {
    testing::TempDir dir;
    // Members are initialised in declaration order, so `dir` exists before `open` creates the
    // database inside it, and `rt` and `app` exist before `dispatcher` takes them.
    vorlix::sql::Pool pool = open(dir);
    vorlix::runtime::Runtime rt;
    testing::FakeShell app;
    vorlix::Dispatcher dispatcher{rt, app.state_slot()};

    Setup() {
        // Only the sending half of the new channel is kept in the state; the receiving half is a
        // temporary destroyed at the end of this statement.
        app.state_slot().set(std::make_shared<const vorlix::AppState>(
            vorlix::AppState{pool, vorlix::overlay::OverlayState::create(), vorlix::scheduler::signal_channel().first,
                             std::make_shared<vorlix::overlay::RecentDismissals>()}));
        vorlix::commands::register_reminder_commands(dispatcher, rt, app);
    }
    testing::Answer call(std::string name, json args = json::object()) {
        return testing::call_command(dispatcher, std::move(name), std::move(args));
    }
};

void BM_ListReminders(benchmark::State& state) {
    Setup s;
    // The reminders are created before the timed loop, with the count taken from the `Arg` below
    // (1,000), so only the listing is measured.
    for (int i = 0; i < state.range(0); ++i)
        if (!s.call("create_reminder", {{"new", new_reminder(i)}}).resolved) return state.SkipWithError("create");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto answer = s.call("list_reminders");
        if (!answer.resolved) return state.SkipWithError("list");
        // Only the last iteration's size survives, and it is reported once as a counter after the
        // loop.
        bytes = answer.json.size();
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
// Real time is measured because the dispatcher runs the command on a worker thread, whose work the
// calling thread's CPU time would not include.
BENCHMARK(BM_ListReminders)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The body alone, on the calling thread: what the dispatcher's hop to a worker adds is the difference.
void BM_ListRemindersBody(benchmark::State& state) {
    Setup s;
    for (int i = 0; i < state.range(0); ++i)
        if (!s.call("create_reminder", {{"new", new_reminder(i)}}).resolved) return state.SkipWithError("create");
    // The state is fetched once outside the loop, so each iteration times only `list_reminders`
    // itself.
    const auto app_state = s.app.state_slot().get();
    for (auto _ : state) {
        auto listed = vorlix::commands::list_reminders(*app_state);
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListRemindersBody)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateReminder(benchmark::State& state) {
    Setup s;
    int i = 0;
    for (auto _ : state)
        if (!s.call("create_reminder", {{"new", new_reminder(i++)}}).resolved) return state.SkipWithError("create");
}
BENCHMARK(BM_CreateReminder)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
