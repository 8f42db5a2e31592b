/*
 * Reads a process tree's cost from /proc. The tree is built from the parent pid in each process's
 * stat line. Processes are sampled for CPU ticks, PSS and private memory from smaps_rollup, and
 * threads for context switches from task status files. TreeCpu keeps two pid-to-ticks maps, one
 * taken at construction and one at the last sample(), and takes their difference.
 */
#include "proc_tree.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace vorlix::bench {
namespace {

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of /proc/PID/stat after the parenthesised name, which may hold spaces.
std::vector<std::string> stat_fields(pid_t pid, std::string* name = nullptr) {
    const std::string line = read_line("/proc/" + std::to_string(pid) + "/stat");
    const auto open = line.find('('), close = line.rfind(')');
    // The name may itself hold ')', so the last one ends it; an unreadable or vanished process
    // gives an empty line and so no fields.
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (name) *name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    // fields[0] is the state and fields[1] the parent pid.
    for (std::string f; rest >> f;) fields.push_back(std::move(f));
    return fields;
}

long status_field(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return 0;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            // Non-numeric entries such as "self" parse as 0 and are skipped.
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            const auto fields = stat_fields(pid);
            // A process that exits between readdir and the read gives no fields and is left out.
            if (fields.size() > 1) parents.emplace_back(pid, static_cast<pid_t>(std::atol(fields[1].c_str())));
        }
        closedir(d);
    }
    std::vector<pid_t> tree{root};
    // Breadth-first over a vector that grows while it is walked, so an index is used rather than
    // iterators. Example: with 100 → 101 → 102, the result is {100, 101, 102}.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (auto [pid, ppid] : parents)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

namespace {
long cpu_ticks(const std::vector<std::string>& fields) {
    // Fields 14 and 15 of stat (utime, stime), counted from the state as the first after the name.
    return fields.size() > 13 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : 0;
}
}  // namespace

ProcessSample sample_process(pid_t pid) {
    ProcessSample s;
    s.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    s.cpu_ticks = cpu_ticks(stat_fields(pid, &s.name));
    s.pss_kib = status_field(dir + "/smaps_rollup", "Pss:");
    s.private_kib = status_field(dir + "/smaps_rollup", "Private_Clean:") +
                    status_field(dir + "/smaps_rollup", "Private_Dirty:");
    for (const auto& t : sample_threads(pid)) s.context_switches += t.context_switches;
    return s;
}

std::vector<ThreadSample> sample_threads(pid_t pid) {
    std::vector<ThreadSample> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string status = dir + e->d_name + "/status";
            ThreadSample t;
            t.tid = static_cast<pid_t>(std::atol(e->d_name));
            t.process = pid;
            t.name = read_line(dir + e->d_name + "/comm");
            t.context_switches = status_field(status, "voluntary_ctxt_switches:") +
                                 status_field(status, "nonvoluntary_ctxt_switches:");
            out.push_back(std::move(t));
        }
        closedir(d);
    }
    return out;
}

long tree_pss_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : process_tree(root)) total += sample_process(pid).pss_kib;
    return total;
}

// start_ copies the first sample, so seconds_used() is 0 until a later sample().
TreeCpu::TreeCpu(pid_t root) : root_(root) {
    sample();
    start_ = last_;
}

void TreeCpu::sample() {
    for (pid_t pid : process_tree(root_))
        if (const auto fields = stat_fields(pid); !fields.empty()) last_[pid] = cpu_ticks(fields);
}

double TreeCpu::seconds_used() const {
    long ticks = 0;
    for (const auto& [pid, now] : last_) {
        const auto at_start = start_.find(pid);
        // A process first seen after the start counts all its ticks. For example, 250 ticks at 100
        // ticks per second gives 2.5 s.
        ticks += now - (at_start == start_.end() ? 0 : at_start->second);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace vorlix::bench
