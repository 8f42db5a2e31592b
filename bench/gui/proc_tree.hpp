#pragma once
// What a process and its descendants (WebKit's web and network processes are the program's
// children) cost, read from /proc.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vorlix::bench {

// The process and every descendant, the root first.
std::vector<pid_t> process_tree(pid_t root);

struct ProcessSample {
    pid_t pid = 0;
    std::string name;
    long pss_kib = 0;          // proportional set size
    long private_kib = 0;      // pages no other process maps: what the PSS is without the share of libraries
    long cpu_ticks = 0;        // utime + stime of all its threads, in clock ticks
    long context_switches = 0; // voluntary + nonvoluntary, summed over its threads
};
ProcessSample sample_process(pid_t pid);

struct ThreadSample {
    pid_t tid = 0;
    pid_t process = 0;
    std::string name;
    long context_switches = 0;
};
// Every thread of a process with its context switches so far.
std::vector<ThreadSample> sample_threads(pid_t pid);

// Proportional set size in KiB of the process and all its descendants.
long tree_pss_kib(pid_t root);

// CPU time a process tree uses from the meter's start, counted per process: one that ends
// between two samples keeps what it had used at the last, where a sum over the tree of the
// moment would lose it (and could come out negative).
class TreeCpu {
public:
    explicit TreeCpu(pid_t root);
    void sample();                 // reads the tree's processes now
    double seconds_used() const;   // up to the last sample

private:
    pid_t root_;
    std::map<pid_t, long> start_, last_;  // clock ticks by process
};

}  // namespace vorlix::bench
