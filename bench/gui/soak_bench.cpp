// Weeks of glows in minutes: the real executable (one copy or several side by side, each with
// a data directory of its own) with N reminders due every minute, each glow ended by its 5 s
// timeout, for M minutes in real time. At second 40 of each minute, when every glow of that
// minute has closed, the whole process tree's private memory (Private_Clean + Private_Dirty:
// what other programs mapping the same libraries cannot move) and its PSS beside it.
//   VORLIX_SOAK_MINUTES (10), VORLIX_SOAK_REMINDERS (50), VORLIX_SOAK_COPIES (1) set the run;
//   VORLIX_SOAK_SETTINGS=1 starts each copy with its settings window shown, as a person who
//   left it open has it;
//   VORLIX_BENCH_PROGRAM measures another build of the program.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db.hpp"
#include "gui_bench.hpp"
#include "lib.hpp"
#include "proc_tree.hpp"

namespace vorlix::bench {
namespace {

using namespace std::chrono;

int setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v && *v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Anonymous mappings of a process: where a web process's heap growth shows first.
long anonymous_mappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        // Six fields, the path last; an anonymous mapping has none.
        std::size_t fields = 0, at = 0;
        while (fields < 5 && (at = line.find(' ', at)) != std::string::npos) {
            at = line.find_first_not_of(' ', at);
            ++fields;
        }
        if (fields == 5 && (at == std::string::npos || line[at] != '/')) ++n;
    }
    return n;
}

struct Reading {
    double private_mb = 0, pss_mb = 0;
    double own_private_mb = 0;  // the program's own process
    double web_private_mb = 0;  // the largest web process
    long web_anonymous = 0;     // its anonymous mappings
    std::string web_each;       // every web process's private memory, in MB
    std::size_t processes = 0;
    long fired = 0, open = 0;   // firings so far, and those not dismissed yet
};

struct Copy {
    std::filesystem::path home;
    pid_t session = -1;  // the copy's bus session, whose child the program is
    pid_t pid = -1;
    std::optional<sql::Pool> pool;
    std::vector<Reading> minutes;  // [0]: settled, 5 s before the first firing
};

Reading read_copy(Copy& c) {
    Reading r;
    long priv = 0, pss = 0, web = 0;
    pid_t web_pid = 0;
    for (pid_t pid : process_tree(c.pid)) {
        const ProcessSample s = sample_process(pid);
        priv += s.private_kib;
        pss += s.pss_kib;
        ++r.processes;
        if (pid == c.pid) r.own_private_mb = static_cast<double>(s.private_kib) / 1024;
        if (s.name.starts_with("WebKitWebProces"))
            r.web_each += fmt::format("{}{:.1f}", r.web_each.empty() ? "" : "/", static_cast<double>(s.private_kib) / 1024);
        if (s.name.starts_with("WebKitWebProces") && s.private_kib > web) {
            web = s.private_kib;
            web_pid = pid;
        }
    }
    r.private_mb = static_cast<double>(priv) / 1024;
    r.pss_mb = static_cast<double>(pss) / 1024;
    r.web_private_mb = static_cast<double>(web) / 1024;
    if (web_pid) r.web_anonymous = anonymous_mappings(web_pid);
    if (auto conn = c.pool->acquire()) {
        r.fired = (*conn)->fetch_one<std::int64_t>("SELECT count(*) FROM firings", {}, [](const sql::Row& row) {
            return row.first_i64();
        }).value_or(-1);
        r.open = (*conn)->fetch_one<std::int64_t>("SELECT count(*) FROM firings WHERE dismissed_at IS NULL", {},
                                                  [](const sql::Row& row) { return row.first_i64(); }).value_or(-1);
    }
    return r;
}

bool start_copy(Copy& c, int reminders, bool settings_shown) {
    char dir_template[] = "/tmp/vorlix-soak-XXXXXX";
    if (!mkdtemp(dir_template)) return false;
    c.home = dir_template;
    auto pool = db::init_db(c.home / kAppIdentifier);
    if (!pool) {
        std::printf("soak: %s\n", pool.error().chain().c_str());
        return false;
    }
    // The style the database starts with, as a person's first reminders have.
    for (int i = 0; i < reminders; ++i)
        if (!pool->execute("INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, created_at, "
                           "updated_at) VALUES (?1, '* * * * *', 5, (SELECT min(id) FROM glow_styles), 't', 't')",
                           {sql::bind(fmt::format("Soak {}", i + 1))}))
            return false;
    c.pool = std::move(*pool);
    std::vector<std::string> env = program_environment(c.home.string(), "off");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = measured_program();
    // Each copy on a session bus of its own, as in a session of its own: on one bus a second
    // copy hands over to the first and ends.
    std::string session = "dbus-run-session", dashes = "--", minimized = "--minimized";
    char* argv[] = {session.data(), dashes.data(), binary.data(), settings_shown ? nullptr : minimized.data(), nullptr};
    if (posix_spawnp(&c.session, session.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
    // The program is the session's child of the program's name (cut to 15 characters).
    const std::string name = std::filesystem::path(binary).filename().string().substr(0, 15);
    const auto until = steady_clock::now() + seconds(10);
    while (c.pid <= 0 && steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(50));
        const auto tree = process_tree(c.session);
        for (std::size_t i = 1; i < tree.size(); ++i)
            if (sample_process(tree[i]).name == name) c.pid = tree[i];
    }
    return c.pid > 0;
}

void print_reading(std::size_t copy, std::size_t minute, const Reading& r) {
    std::printf("  copy %zu minute %2zu: private %6.1f MB, PSS %6.1f MB; program private %5.1f MB, largest web "
                "process private %6.1f MB, %ld anonymous mappings (web processes %s MB); %zu processes; %ld firings, "
                "%ld open\n",
                copy + 1, minute, r.private_mb, r.pss_mb, r.own_private_mb, r.web_private_mb, r.web_anonymous,
                r.web_each.c_str(), r.processes, r.fired, r.open);
    std::fflush(stdout);
}

}  // namespace

void soak(int minutes_wanted, int reminders, int copies_wanted, bool settings_shown) {
    // Started early in a minute, so that the first firing minute leaves the program half a
    // minute to settle and minute 0 is read before any glow.
    if (system_clock::now() - floor<minutes>(system_clock::now()) > seconds(25))
        std::this_thread::sleep_until(ceil<minutes>(system_clock::now()) + seconds(1));
    std::vector<Copy> copies(static_cast<std::size_t>(copies_wanted));
    const auto end = [&] {
        for (auto& c : copies) {
            if (c.pid > 0) kill(c.pid, SIGTERM);
            if (c.session > 0) waitpid(c.session, nullptr, 0);
            c.pool.reset();
            if (!c.home.empty()) std::filesystem::remove_all(c.home);
        }
    };
    for (auto& c : copies)
        if (!start_copy(c, reminders, settings_shown)) {
            std::printf("soak: the program did not start\n");
            end();
            return;
        }
    std::printf("soak: %d copies, %d reminders due every minute, each ended by a 5 s timeout, for %d minutes, the "
                "settings window %s\n",
                copies_wanted, reminders, minutes_wanted, settings_shown ? "shown" : "hidden");
    const auto read_all = [&](std::size_t minute) {
        for (std::size_t i = 0; i < copies.size(); ++i) {
            copies[i].minutes.push_back(read_copy(copies[i]));
            print_reading(i, minute, copies[i].minutes.back());
        }
    };
    const auto first = ceil<minutes>(system_clock::now());
    std::this_thread::sleep_until(first - seconds(5));
    read_all(0);
    for (int m = 1; m <= minutes_wanted; ++m) {
        std::this_thread::sleep_until(first + minutes(m - 1) + seconds(40));
        read_all(static_cast<std::size_t>(m));
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto& ms = copies[i].minutes;
        std::string priv, pss;
        for (std::size_t m = 1; m < ms.size(); ++m) {
            priv += fmt::format("{}{:.0f}", m > 1 ? ", " : "", ms[m].private_mb);
            pss += fmt::format("{}{:.0f}", m > 1 ? ", " : "", ms[m].pss_mb);
        }
        std::printf("copy %zu, %d due each minute, minutes 1-%d: private %s MB; PSS %s MB\n", i + 1, reminders,
                    minutes_wanted, priv.c_str(), pss.c_str());
        if (minutes_wanted < 6) continue;
        // Minutes 2-4 against the last three: their medians lie at minute 3 and one before the end.
        const auto part = [&](std::size_t from, std::size_t to, bool private_memory) {
            std::vector<double> v;
            for (std::size_t m = from; m <= to; ++m) v.push_back(private_memory ? ms[m].private_mb : ms[m].pss_mb);
            return median(v);
        };
        const std::size_t last = ms.size() - 1;
        const double glows = static_cast<double>((last - 1 - 3) * static_cast<std::size_t>(reminders));
        for (bool private_memory : {true, false}) {
            const double grew = part(last - 2, last, private_memory) - part(2, 4, private_memory);
            std::printf("  %s: median of the last three minutes %+.1f MB over minutes 2-4, %.3f MB a glow\n",
                        private_memory ? "private" : "PSS", grew, grew / glows);
        }
        const long fired = ms.back().fired;
        std::printf("  %ld glows fired of %d due\n", fired, reminders * minutes_wanted);
    }
    end();
}

void soak_from_environment() {
    soak(setting("VORLIX_SOAK_MINUTES", 10), setting("VORLIX_SOAK_REMINDERS", 50), setting("VORLIX_SOAK_COPIES", 1),
         setting("VORLIX_SOAK_SETTINGS", 0) == 1);
}

}  // namespace vorlix::bench
