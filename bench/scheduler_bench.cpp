// The scheduler's costs: a rebuild of the fire queue over many reminders (aim: 10,000 in
// 20 ms or less), and, when VORLIX_BENCH_IDLE=1, the engine's wake-ups over a minute of idling
// with the real clocks (aim: one per 30 s).

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/fake_shell.hpp"
#include "../tests/support.hpp"
#include "db.hpp"
#include "overlay/state.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/engine.hpp"
#include "scheduler/queue.hpp"

namespace {

using namespace std::chrono_literals;
namespace scheduler = vorlix::scheduler;

using ScratchDir = vorlix::testing::TempDir;

// An expression of one of the shapes users write, varied by i.
std::string expression(int i) {
    // Ten shapes chosen by i % 10; the modulos keep minutes in 0..59, hours in 0..23 and days in
    // 1..28, so every field stays in range, e.g. i = 13 takes case 3 and gives "0 13 14 * *", and
    // i = 17 takes case 7 and gives "0 8 ? * 3#3".
    switch (i % 10) {
        case 0: return fmt::format("{} {} * * *", i % 60, i % 24);
        case 1: return fmt::format("*/{} * * * *", i % 30 + 1);
        case 2: return fmt::format("{} {} * * 1-5", i % 60, i % 24);
        case 3: return fmt::format("0 {} {} * *", i % 24, i % 28 + 1);
        case 4: return fmt::format("{} 9-17 * * mon-fri", i % 60);
        case 5: return "0 0 L * *";
        case 6: return fmt::format("0 12 * * {}L", i % 7);
        case 7: return fmt::format("0 8 ? * {}#{}", i % 7, i % 5 + 1);
        case 8: return fmt::format("15 10 {}W * *", i % 28 + 1);
        default: return i % 2 == 0 ? "@daily" : "@hourly";
    }
}

// Creates the database in `dir` and inserts `reminders` rows that all point at style id 1; any
// failure aborts, since no measurement can run without the data.
vorlix::sql::Pool fresh_db(const ScratchDir& dir, int reminders) {
    auto pool = vorlix::db::init_db(dir.path());
    if (!pool) std::abort();
    auto conn = pool->acquire();
    if (!conn) std::abort();
    // One transaction around all the inserts, so 10,000 rows are committed once instead of once
    // each.
    auto tx = vorlix::sql::Transaction::begin(**conn);
    if (!tx) std::abort();
    for (int i = 0; i < reminders; ++i) {
        auto done = (*conn)->execute(
            "INSERT INTO reminders (name, cron_expr, glow_style_id, enabled, created_at, updated_at) "
            "VALUES ('r', ?1, 1, 1, 't', 't')",
            {vorlix::sql::bind(expression(i))});
        if (!done) std::abort();
    }
    if (!tx->commit()) std::abort();
    return std::move(*pool);
}

// The database is filled before the loop; each iteration rebuilds into the same queue object, so
// the time is for a rebuild over an already used queue.
void BM_RebuildQueue(benchmark::State& state) {
    ScratchDir dir;
    const auto pool = fresh_db(dir, static_cast<int>(state.range(0)));
    scheduler::FireQueue queue;
    for (auto _ : state) {
        auto built = scheduler::rebuild_queue(pool, queue);
        // A failed rebuild marks the run as failed with the error chain instead of timing a
        // failure path.
        if (!built) state.SkipWithError(built.error().chain().c_str());
        benchmark::DoNotOptimize(queue);
    }
    // The size after the last rebuild shows how many of the reminders produced a queue entry.
    state.counters["queued"] = static_cast<double>(queue.size());
}
BENCHMARK(BM_RebuildQueue)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The real clocks, counting the engine's passes (one wait each) and noting its thread.
class CountingClock final : public scheduler::EngineClock {
public:
    // Both time sources pass straight through to the real engine clock; only `wait` adds
    // bookkeeping.
    std::chrono::system_clock::time_point utc_now() override { return real().utc_now(); }
    std::chrono::steady_clock::time_point mono_now() override { return real().mono_now(); }
    scheduler::WaitOutcome wait(scheduler::SignalReceiver& rx, std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop) override {
        // Every wait stores the calling thread's kernel id, which is the engine's thread, so the
        // benchmark thread can find it by polling `tid` for non-zero and then read that thread's
        // /proc entry.
        tid = static_cast<long>(syscall(SYS_gettid));
        ++waits;
        return real().wait(rx, deadline, stop);
    }
    // Atomic because the engine thread writes these while the benchmark thread reads them.
    std::atomic<long> tid{0};
    std::atomic<long> waits{0};

private:
    static scheduler::EngineClock& real() { return scheduler::real_engine_clock(); }
};

// Reads the kernel's count of voluntary context switches for one thread of this process; -1 when
// the file cannot be read or has no such line. `std::stol` skips the blanks after the colon.
long voluntary_switches(long tid) {
    std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

void BM_EngineIdleMinute(benchmark::State& state) {
    for (auto _ : state) {
        ScratchDir dir;
        const auto pool = fresh_db(dir, 0);
        vorlix::testing::FakeShell app;
        // The receiver is moved into a shared pointer so the spawned callable can hold it by copy
        // and move it into `run_engine` when it runs.
        auto [tx, rx] = scheduler::signal_channel();
        CountingClock clock;
        std::stop_source stop;
        vorlix::runtime::Runtime rt(1);
        auto box = std::make_shared<scheduler::SignalReceiver>(std::move(rx));
        rt.spawn([&, box] {
            scheduler::run_engine(rt, app, pool, std::move(*box), vorlix::overlay::OverlayState::create(), clock,
                                  stop.get_token());
        });
        while (clock.tid == 0) std::this_thread::sleep_for(1ms);
        // Both counts are taken only once the first wait has begun, so start-up work is left out
        // of the window.
        const long before = voluntary_switches(clock.tid);
        const long waits_before = clock.waits;
        // The window opens as the first wait begins; the slack takes in the wake-up due
        // right at its end.
        std::this_thread::sleep_for(60s + 200ms);
        // At the aim of one wake-up per 30 s, this comes to about 2 for the minute.
        state.counters["passes"] = static_cast<double>(clock.waits - waits_before);
        state.counters["voluntary_switches"] = static_cast<double>(voluntary_switches(clock.tid) - before);
        // The stop is requested first, through the token the engine's waits receive, so the engine
        // can return before the runtime shuts down.
        stop.request_stop();
        rt.shutdown();
    }
}

// A minute of real time: only on request.
const bool kIdleRegistered = [] {
    // Runs during static initialisation, before the benchmark main registers and runs the rest;
    // only the exact value "1" registers the idle run, and it then runs once, in wall-clock
    // seconds.
    const char* wanted = std::getenv("VORLIX_BENCH_IDLE");
    if (wanted != nullptr && std::string(wanted) == "1")
        benchmark::RegisterBenchmark("BM_EngineIdleMinute", BM_EngineIdleMinute)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    // The value is never read; it exists only so the registration runs as an initializer.
    return true;
}();

}  // namespace
