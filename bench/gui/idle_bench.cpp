// What the idle program costs: the real executable started under this display with a data
// directory of its own, left alone until it has settled, then sampled over an interval.
// Memory is the PSS of the whole process tree; CPU and wake-ups (context switches of every
// thread) are summed over it too.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gui_bench.hpp"
#include "proc_tree.hpp"

extern char** environ;

namespace vorlix::bench {
namespace {

using namespace std::chrono;

constexpr auto kSettle = seconds(25);    // start-up, first loads, spares, the collections after them
constexpr auto kInterval = seconds(60);  // CPU time is counted in ticks of 10 ms: a long interval

pid_t start_program(const std::string& data_home, bool minimized) {
    std::vector<std::string> env = program_environment(data_home, "off");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = measured_program();
    std::string flag = "--minimized";
    char* argv[] = {binary.data(), minimized ? flag.data() : nullptr, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

struct TreeSample {
    std::vector<ProcessSample> processes;
    std::map<pid_t, ThreadSample> threads;  // every thread of the tree, by id
    long pss() const {
        long t = 0;
        for (const auto& p : processes) t += p.pss_kib;
        return t;
    }
};

TreeSample sample_tree(pid_t root) {
    TreeSample s;
    for (pid_t pid : process_tree(root)) {
        s.processes.push_back(sample_process(pid));
        for (auto& t : sample_threads(pid)) s.threads[t.tid] = std::move(t);
    }
    return s;
}

void report(pid_t root, bool minimized) {
    std::this_thread::sleep_for(kSettle);
    const TreeSample before = sample_tree(root);
    const auto t0 = steady_clock::now();
    // Looked at often, so that a thread that starts and ends in between is seen too.
    std::map<pid_t, ThreadSample> last_seen = before.threads;
    std::size_t threads_started = 0;
    while (steady_clock::now() - t0 < kInterval) {
        std::this_thread::sleep_for(milliseconds(200));
        for (auto& [tid, t] : sample_tree(root).threads) {
            if (!before.threads.contains(tid) && !last_seen.contains(tid)) ++threads_started;
            last_seen[tid] = std::move(t);
        }
    }
    TreeSample after = sample_tree(root);
    after.threads = std::move(last_seen);
    const double seconds_passed = duration<double>(steady_clock::now() - t0).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

    // Wake-ups per thread, as last seen: one that began in between counts whole.
    std::map<pid_t, long> woke;  // pid -> context switches in the interval
    std::vector<std::pair<double, std::string>> wakers;
    for (const auto& [tid, t] : after.threads) {
        const auto was = before.threads.find(tid);
        const long ds = t.context_switches - (was == before.threads.end() ? 0 : was->second.context_switches);
        woke[t.process] += ds;
        if (ds > 0)
            wakers.emplace_back(static_cast<double>(ds) / seconds_passed,
                                t.name + " (" + std::to_string(tid) + " of " + std::to_string(t.process) + ")");
    }
    long ticks = 0, switches = 0;
    std::printf("idle program %s, sampled over %.0f s after %lld s:\n",
                minimized ? "started --minimized" : "with the settings window shown", seconds_passed,
                static_cast<long long>(kSettle.count()));
    for (const auto& p : after.processes) {
        const auto was = std::find_if(before.processes.begin(), before.processes.end(),
                                      [&](const ProcessSample& b) { return b.pid == p.pid; });
        const long dt = was == before.processes.end() ? p.cpu_ticks : p.cpu_ticks - was->cpu_ticks;
        ticks += dt;
        switches += woke[p.pid];
        std::printf("  %-16s PSS %6ld KiB (private %6ld KiB), CPU %.2f %%, %.2f wake-ups/s\n", p.name.c_str(),
                    p.pss_kib, p.private_kib,
                    100.0 * static_cast<double>(dt) / tick / seconds_passed,
                    static_cast<double>(woke[p.pid]) / seconds_passed);
    }
    long private_kib = 0;
    for (const auto& p : after.processes) private_kib += p.private_kib;
    std::printf("  whole tree (%zu processes): PSS %ld KiB (private %ld KiB), CPU %.2f %% of a core, %.2f wake-ups/s, "
                "%zu threads started\n",
                after.processes.size(), after.pss(), private_kib,
                100.0 * static_cast<double>(ticks) / tick / seconds_passed, static_cast<double>(switches) / seconds_passed,
                threads_started);
    // The threads that wake most: where an idle cost comes from.
    std::sort(wakers.rbegin(), wakers.rend());
    for (std::size_t i = 0; i < std::min<std::size_t>(wakers.size(), 6); ++i)
        std::printf("    %.2f/s %s\n", wakers[i].first, wakers[i].second.c_str());
}

}  // namespace

std::vector<std::string> program_environment(const std::string& data_home, std::string_view log_filter) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=") && !std::string_view(*e).starts_with("VORLIX_LOG="))
            env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + data_home);
    env.push_back("VORLIX_LOG=" + std::string(log_filter));
    return env;
}

std::string measured_program() {
    // Another build of the program may be measured the same way (figures before a change).
    const char* other = std::getenv("VORLIX_BENCH_PROGRAM");
    return other && *other ? other : VORLIX_BINARY;
}

void idle_cost() {
    for (bool minimized : {true, false}) {
        char dir_template[] = "/tmp/vorlix-idle-XXXXXX";
        if (!mkdtemp(dir_template)) return;
        const pid_t pid = start_program(dir_template, minimized);
        if (pid > 0) {
            report(pid, minimized);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir_template);
    }
}

}  // namespace vorlix::bench
