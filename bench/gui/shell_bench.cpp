// Shell measurements under a real X server: the page → core → page round trip of a
// command, the cold start of the program until its settings page has loaded, the glow's
// latency and the memory figures (gui_bench.hpp).
//   xvfb-run -a dbus-run-session -- build/bench/vorlix_gui_bench [part…]
// Parts: round-trips, glow, glow-motion, pulse-compositor, shortcut, idle, burst, settings-start, style-preview,
// oversized-input, cold-start; all of them when none is named. `soak` (minutes of real time, see soak_bench.cpp)
// runs only when named. A compositor (xcompmgr) is started when nothing
// composites the screen yet.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatcher.hpp"
#include "gui_bench.hpp"
#include "lib.hpp"
#include "runtime/runtime.hpp"
#include "gtk/gtk_app.hpp"

// environ is declared here so that start_compositor can pass the bench's own environment,
// including DISPLAY, to the compositor with posix_spawnp.
extern char** environ;

// Page table handed to testing::switchable_assets in main; the bench window's "/harness/" URL is
// loaded from the shell's assets.
const vorlix::shell::AssetTable& gui_test_pages();

namespace {

using namespace std::chrono;
using namespace vorlix;

// Runs body in the page labelled label and turns the app's main loop until the answer arrives, for
// at most 120 s. The answer slot is shared with the callback, so a late answer after a timeout
// still writes into a live object rather than into this returned frame.
Result<std::string> eval(shell::GtkApp& app, const std::string& label, const std::string& body) {
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    testing::evaluate(app, label, body, [result](Result<std::string> r) { *result = std::move(r); });
    if (!app.run_until([&] { return result->has_value(); }, seconds(120))) return fail("page did not answer");
    return std::move(**result);
}

// The page times 1,000 sequential calls itself, from postMessage to the parsed answer.
// Its clock ticks in whole milliseconds, so it times groups of ten calls.
void round_trips(shell::GtkApp& app, const std::string& command) {
    // The command name is spliced into the script as a JavaScript string literal. After sorting
    // the 100 group means, groups[49] is the 50th of 100 (p50) and groups[98] the 99th (p99). The
    // mean divides the whole span by 1000, so 500 ms in all gives 0.5 ms a call.
    const std::string body = R"(
        const groups = [];
        const t_all = performance.now();
        for (let g = 0; g < 100; g++) {
            const t0 = performance.now();
            for (let i = 0; i < 10; i++) {
                JSON.parse(await window.webkit.messageHandlers.vorlix.postMessage(
                    JSON.stringify({cmd: ')" + command + R"(', args: {value: g * 10 + i}})));
            }
            groups.push((performance.now() - t0) / 10);
        }
        const mean = (performance.now() - t_all) / 1000;
        groups.sort((a, b) => a - b);
        return {mean, p50: groups[49], p99: groups[98]};)";
    // The "settings" window is the one main created on "/harness/" before calling this.
    auto r = eval(app, "settings", body);
    if (!r) {
        std::printf("%s: failed: %s\n", command.c_str(), r.error().chain().c_str());
        return;
    }
    const auto stats = nlohmann::json::parse(*r);
    std::printf("round trip (%s), 1000 sequential calls: mean %.3f ms; per call in groups of 10: p50 %.3f ms, "
                "p99 %.3f ms\n",
                command.c_str(), stats["mean"].get<double>(), stats["p50"].get<double>(), stats["p99"].get<double>());
}

// From spawning the program to its log line saying the settings page has loaded.
std::optional<double> cold_start_ms() {
    // mkdtemp rewrites the XXXXXX in place, so dir_template then names the new empty directory;
    // each run thus starts on a data home of its own, with nothing from earlier runs.
    char dir_template[] = "/tmp/vorlix-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return std::nullopt;
    const std::string data_home = dir_template;
    // The debug level for vorlix_shell is what makes the program log the line matched below.
    // NO_COLOR keeps colour codes out of that text so the plain substring search can find it.
    std::vector<std::string> env = bench::program_environment(data_home, "vorlix_shell=debug,warn");
    env.push_back("NO_COLOR=1");
    // envp points into the strings held by env, so env has to live until posix_spawn has run.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's stdout is captured, so the marker line is only seen if the program writes
    // its log there.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = VORLIX_BINARY;
    char* argv[] = {binary.data(), nullptr};
    // The clock starts before the spawn, so process creation is part of the figure.
    const auto started = steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) return std::nullopt;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 once the child exits without the line;
    // with it still open, the loop would block forever.
    close(out[1]);

    std::optional<double> elapsed;
    std::string seen;
    char buf[4096];
    ssize_t n;
    // Chunks are accumulated, so a marker split across two reads is still found. If the program
    // exits first, elapsed stays empty and the run is dropped by the caller.
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("window settings loaded vorlix://localhost/settings/") != std::string::npos) {
            elapsed = duration<double, std::milli>(steady_clock::now() - started).count();
            break;
        }
    }
    // The program is ended whether or not the line came, and it is reaped before its data
    // directory is removed.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    std::filesystem::remove_all(data_home);
    return elapsed;
}

// The aims hold with a compositor, as most desktops have: without one the glows' page is
// drawn another way. The root gets the colour the effect probes look for.
pid_t start_compositor() {
    // 0 means "nothing to stop": StopCompositor in main skips kill for it.
    if (gdk_screen_is_composited(gdk_screen_get_default())) return 0;
    (void)std::system("hsetroot -solid '#336699' >/dev/null 2>&1");
    pid_t pid = 0;
    char name[] = "xcompmgr";
    char* argv[] = {name, nullptr};
    // posix_spawnp searches PATH for xcompmgr; a failure leaves the screen uncomposited and is
    // only reported.
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) {
        std::printf("no compositor (xcompmgr): the figures are those of an uncomposited screen\n");
        return 0;
    }
    // GDK learns of the compositor through X events, so the main context is iterated while
    // waiting, up to 10 s. The pid is returned even if compositing never showed up.
    const auto until = steady_clock::now() + seconds(10);
    while (!gdk_screen_is_composited(gdk_screen_get_default()) && steady_clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    init_x_threads();
    prepare_environment();
    auto app = shell::GtkApp::init(argc, argv, shell::ShellOptions{config::build_context(), testing::switchable_assets(&gui_test_pages()), false, {}, {}});
    if (!app) {
        std::fprintf(stderr, "no display: %s\n", app.error().chain().c_str());
        return 1;
    }
    // The destructor stops the compositor on every return from main, including the early ones. The
    // pulse-compositor callback changes pid, so it stops whichever compositor is current at exit.
    struct StopCompositor {
        pid_t pid;
        ~StopCompositor() {
            if (pid == 0) return;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_compositor{start_compositor()};
    // With no parts named, wanted is true for all of them. soak uses named instead, so it runs
    // only when asked for.
    const std::vector<std::string_view> parts(argv + 1, argv + argc);
    const auto named = [&](std::string_view part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
    const auto wanted = [&](std::string_view part) { return parts.empty() || named(part); };
    if (named("soak")) {
        bench::soak_from_environment();
        // When soak is the only part named, main returns without opening a window.
        if (parts.size() == 1) return 0;
    }
    AppStateSlot slot;  // no state: the echo commands need none
    runtime::Runtime runtime;
    Dispatcher dispatcher(runtime, slot);
    // Both commands send back their value argument as JSON text. They differ only in Runs::Task
    // against Runs::MainThread, so the two round-trip lines compare those two paths.
    dispatcher.add<nlohmann::json>("echo_task", Runs::Task, {"value"},
                                   [](const CommandContext&, nlohmann::json v) -> CommandResult { return v.dump(); });
    dispatcher.add<nlohmann::json>("echo_main", Runs::MainThread, {"value"},
                                   [](const CommandContext&, nlohmann::json v) -> CommandResult { return v.dump(); });
    (*app)->set_dispatcher(&dispatcher);
    config::WindowConfig window;
    window.label = "settings";
    window.url = "/harness/";
    window.title = "bench";
    window.width = 400;
    window.height = 300;
    // A failure returns 1; the compositor is still stopped by stop_compositor's destructor.
    if (!(*app)->create_window(window)) return 1;
    (*app)->run_until([&] { return eval(**app, "settings", "return location.protocol === 'vorlix:' && document.readyState === 'complete';").value_or("") == "true"; },
                      seconds(30));
    if (wanted("round-trips")) {
        round_trips(**app, "echo_task");
        round_trips(**app, "echo_main");
    }
    (*app)->set_dispatcher(nullptr);
    // The dispatcher is detached just above, before its runtime stops, so no later page call
    // reaches a dispatcher whose runtime is gone.
    runtime.shutdown();
    (void)(*app)->close("settings");

    if (wanted("glow")) {
        bench::glow_latency(**app, false, "none");
        bench::glow_latency(**app, true, "none");
        bench::glow_latency(**app, true, "ripple");
    }
    if (wanted("shortcut")) bench::shortcut_latency();
    if (wanted("glow-motion")) bench::glow_motion_cost(**app);
    if (wanted("pulse-compositor"))
        bench::pulse_without_compositor_cost(**app, [&](bool on) {
            // Turns the main loop for up to 10 s until GDK reports the wanted state, then returns
            // whether it got there.
            const auto follows = [on] {
                const auto until = steady_clock::now() + seconds(10);
                while (gdk_screen_is_composited(gdk_screen_get_default()) != on && steady_clock::now() < until)
                    g_main_context_iteration(nullptr, FALSE);
                return gdk_screen_is_composited(gdk_screen_get_default()) == on;
            };
            if (on) {
                // Starting is only tried when no compositor of the bench's own runs, so a second
                // "on" does not spawn another.
                if (stop_compositor.pid == 0) stop_compositor.pid = start_compositor();
                return stop_compositor.pid != 0 && follows();
            }
            // pid 0 means the bench has no compositor to kill, either because another program
            // composites the screen or because xcompmgr is missing. In that case it cannot switch
            // compositing off.
            if (stop_compositor.pid == 0) return false;
            kill(stop_compositor.pid, SIGTERM);
            waitpid(stop_compositor.pid, nullptr, 0);
            // The pid is cleared so the destructor does not signal or wait on a process already
            // reaped.
            stop_compositor.pid = 0;
            return follows();
        });
    if (wanted("idle")) bench::idle_cost();
    if (wanted("burst")) {
        bench::burst_latency(**app);
        bench::quit_mid_burst();
    }
    // One settings_page call serves all three parts, each flag saying which of them to run.
    if (wanted("settings-start") || wanted("style-preview") || wanted("oversized-input"))
        bench::settings_page(**app, wanted("settings-start"), wanted("style-preview"), wanted("oversized-input"));
    // Cold start comes last: it spawns whole separate copies of the program.
    if (!wanted("cold-start")) return 0;

    std::vector<double> starts;
    // Up to five runs; a failed run is simply left out of the figures.
    for (int i = 0; i < 5; ++i)
        if (auto ms = cold_start_ms()) starts.push_back(*ms);
    std::sort(starts.begin(), starts.end());
    if (starts.empty()) {
        std::printf("cold start: no measurement\n");
    } else {
        // starts[size/2] is the middle of five sorted runs (index 2). With four runs, for example
        // {310, 320, 330, 340}, it picks the upper middle value, 330.
        std::printf("cold start to the settings page loaded, %zu runs: median %.0f ms, min %.0f ms, max %.0f ms\n",
                    starts.size(), starts[starts.size() / 2], starts.front(), starts.back());
    }
    return 0;
}
