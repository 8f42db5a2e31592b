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

void BM_LogEvent(benchmark::State& state) {
    BenchDir dir;
    Logger logger(dir.path, LoggerOptions{.color = state.range(0) != 0, .stdout_sink = [](std::string_view) {}});
    for (auto _ : state) {
        logger.log(Level::Info, "vorlix_lib::overlay", "overlay: dismissed firing 42 (reminder 7) via shortcut");
    }
    logger.flush();
    state.counters["dropped"] = static_cast<double>(logger.dropped());
}
BENCHMARK(BM_LogEvent)->Arg(0)->Arg(1)->ThreadRange(1, 4);

}  // namespace
