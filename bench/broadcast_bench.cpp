#include <chrono>
#include <semaphore>
#include <thread>

#include <benchmark/benchmark.h>

#include "scheduler/signal.hpp"

namespace {

using vorlix::scheduler::RemindersChanged;

// One send and one receive on the same thread: the cost of the channel itself.
void BM_BroadcastSendRecv(benchmark::State& state) {
    auto [tx, rx] = vorlix::scheduler::signal_channel();
    for (auto _ : state) {
        tx.send(RemindersChanged{});
        auto r = rx.recv();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BroadcastSendRecv);

// A sender on another thread, throttled to the capacity so nothing is lost:
// the cost of a cross-thread hand-off including the wake-up.
void BM_BroadcastCrossThread(benchmark::State& state) {
    auto [tx, rx] = vorlix::scheduler::signal_channel();
    std::counting_semaphore<> credits(vorlix::scheduler::kSignalCapacity);
    std::jthread sender([&credits, mine = tx](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (credits.try_acquire_for(std::chrono::milliseconds(10))) mine.send(RemindersChanged{});
        }
    });
    for (auto _ : state) {
        auto r = rx.recv();
        credits.release();
        benchmark::DoNotOptimize(r);
    }
    sender.request_stop();
}
BENCHMARK(BM_BroadcastCrossThread)->UseRealTime();

}  // namespace
