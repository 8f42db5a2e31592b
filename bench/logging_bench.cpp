// Cost to the logging thread of an event: the filter check alone, and a full event
// (formatting, queueing for the file, standard-output line to a discarding sink).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "logging.hpp"

namespace {

namespace fs = std::filesystem;
using vorlix::log::Level;
using vorlix::log::Logger;
using vorlix::log::LoggerOptions;

struct BenchDir {
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorlix-logbench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_LogFilteredOut(benchmark::State& state) {
    BenchDir dir;
    Logger logger(dir.path, LoggerOptions{.stdout_sink = [](std::string_view) {}});
    for (auto _ : state) benchmark::DoNotOptimize(logger.enabled(Level::Debug, "sql::query"));
}
BENCHMARK(BM_LogFilteredOut);

// One logger shared by all benchmark threads, so contention on the queue and the stdout lock counts.
Logger& shared_logger(bool color) {
    static BenchDir dir;
    static Logger plain(dir.path, LoggerOptions{.color = false, .stdout_sink = [](std::string_view) {}});
    static Logger colored(dir.path, LoggerOptions{.color = true, .stdout_sink = [](std::string_view) {}});
    return color ? colored : plain;
}

void BM_LogEvent(benchmark::State& state) {
    Logger& logger = shared_logger(state.range(0) != 0);
    for (auto _ : state) {
        logger.log(Level::Info, "vorlix_lib::overlay", "overlay: dismissed firing 42 (reminder 7) via shortcut");
    }
    if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(logger.dropped());
}
BENCHMARK(BM_LogEvent)->Arg(0)->Arg(1)->ThreadRange(1, 4);

}  // namespace
