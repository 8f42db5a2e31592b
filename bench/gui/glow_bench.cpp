// How fast a firing's glow reaches the screen, and what glows and the idle program cost in
// memory. The glow is seen the way the user sees it: a second X connection reads a pixel
// of the top band off the screen until it turns the style's colour.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "gui_bench.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "shell/embedded_pages.hpp"

extern char** environ;

namespace vorlix::bench {
namespace {

using namespace std::chrono;

constexpr int kColumn = 640;
constexpr int kRow = 10;  // inside the band, beyond its blurred outermost pixels

bool is_red(unsigned long pixel) {
    const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return r > 180 && g < 90 && b < 90;
}

// Watches one pixel of the screen from its own connection, so the main loop under test is
// not the one that looks.
class PixelWatch {
public:
    PixelWatch() : display_(XOpenDisplay(nullptr)) {}
    ~PixelWatch() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // The moment the pixel first satisfies `want`, or nothing by the deadline.
    template <typename Pred>
    std::optional<steady_clock::time_point> wait_for(Pred want, steady_clock::duration limit) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            XImage* image = XGetImage(display_, DefaultRootWindow(display_), kColumn, kRow, 1, 1, AllPlanes, ZPixmap);
            if (image) {
                const unsigned long p = XGetPixel(image, 0, 0);
                XDestroyImage(image);
                if (want(p)) return steady_clock::now();
            }
            std::this_thread::sleep_for(microseconds(250));
        }
        return std::nullopt;
    }

private:
    Display* display_;
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Proportional set size in KiB of a process and all its descendants (the web processes
// are the program's children).
long tree_pss_kib(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t ppid;
            rest >> state >> ppid;
            parents.emplace_back(pid, ppid);
        }
        closedir(d);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (auto [pid, ppid] : parents)
            if (ppid == tree[i]) tree.push_back(pid);
    long total = 0;
    for (pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    return total;
}

void settle(shell::GtkApp& app, milliseconds d) {
    app.run_until([] { return false; }, d);
}

}  // namespace

void glow_latency(shell::GtkApp& app, bool spares) {
    PixelWatch watch;
    if (!watch.ok()) {
        std::printf("glow latency: no second X connection\n");
        return;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("vorlix-glow-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto pool = db::init_db(dir);
    if (!pool) {
        std::printf("glow latency: %s\n", pool.error().chain().c_str());
        return;
    }
    (void)pool->execute(
        "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_in_ms, fade_out_ms, "
        "name_position) VALUES ('[\"top\"]', 120, '#ff0000', 1.0, 0, 'none', 0, 0, 'off')");
    (void)pool->execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                        "VALUES ('Bench', '* * * * *', 2, 't', 't')");

    app.set_assets(&embedded_pages());
    config::WindowConfig settings;  // monitors are asked through a window, as in the program
    settings.label = "settings";
    settings.url = "/settings/";
    settings.title = "settings";
    settings.visible = false;
    (void)app.create_window(settings);
    if (spares) app.keep_spares(overlay::overlay_spare_spec());  // as start-up does
    settle(app, milliseconds(2000));

    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    std::vector<double> to_paint, to_return;
    long pss_before = 0, pss_with_glow = 0;
    for (int i = 1; i <= 31; ++i) {
        (void)pool->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:00:00+00:00')");
        if (i == 2) pss_before = tree_pss_kib(getpid());

        std::atomic<bool> returned{false}, looked{false};
        std::optional<steady_clock::time_point> painted;
        std::thread looker([&] {
            painted = watch.wait_for(is_red, seconds(10));
            looked = true;
        });
        const auto start = steady_clock::now();
        steady_clock::time_point came_back;
        rt.spawn([&, i] {
            auto shown = overlay::spawn_for_firing(rt, state, app, *pool, i, 1);
            if (!shown) std::printf("firing %d: %s\n", i, shown.error().chain().c_str());
            came_back = steady_clock::now();
            returned = true;
        });
        app.run_until([&] { return returned.load(); }, seconds(10));
        // Keep the main loop turning until the pixel has changed: painting needs it.
        app.run_until([&] { return looked.load(); }, seconds(11));
        looker.join();
        // The first firing starts the web processes; it is reported apart.
        if (painted && i > 1) {
            to_paint.push_back(duration<double, std::milli>(*painted - start).count());
            to_return.push_back(duration<double, std::milli>(came_back - start).count());
        } else if (painted) {
            std::printf("first firing (cold): on screen after %.1f ms\n",
                        duration<double, std::milli>(*painted - start).count());
        } else {
            std::printf("firing %d: never seen on screen\n", i);
        }
        if (i == 2) pss_with_glow = tree_pss_kib(getpid());

        std::atomic<bool> gone{false};
        rt.spawn([&] {
            (void)overlay::dismiss(rt, app, *state, *pool, std::nullopt, "shortcut");
            gone = true;
        });
        app.run_until([&] { return gone.load(); }, seconds(10));
        app.run_until([&] {
            for (const auto& l : app.window_labels())
                if (l.starts_with("overlay-")) return false;
            return true;
        }, seconds(10));
        // Reminders fall due minutes apart, not back to back: give the shell the time it
        // takes to have its spare ready again.
        settle(app, milliseconds(spares ? 2500 : 150));
    }
    rt.shutdown();
    (void)app.close("settings");
    if (to_paint.empty()) return;
    std::printf("%s\n", spares ? "with warm spare windows:" : "without spare windows:");
    std::printf("spawn_for_firing to the glow on screen, %zu warm firings: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                to_paint.size(), percentile(to_paint, 0.5), percentile(to_paint, 0.95),
                *std::max_element(to_paint.begin(), to_paint.end()));
    std::printf("spawn_for_firing returned after: p50 %.1f ms, p95 %.1f ms\n", percentile(to_return, 0.5),
                percentile(to_return, 0.95));
    std::printf("memory of one open glow window (PSS of the process and its web processes): %+ld KiB\n",
                pss_with_glow - pss_before);
    std::filesystem::remove_all(dir);
}

void idle_memory() {
    char dir_template[] = "/tmp/vorlix-idle-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    const std::string data_home = dir_template;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + data_home);
    env.push_back("VORLIX_LOG=");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VORLIX_BINARY;
    std::string minimized = "--minimized";
    for (char* arg : {static_cast<char*>(nullptr), minimized.data()}) {
        char* argv[] = {binary.data(), arg, nullptr};
        pid_t pid;
        if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return;
        std::this_thread::sleep_for(seconds(8));
        const long pss = tree_pss_kib(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::printf("idle program %s: PSS of the process and its web processes %ld KiB\n",
                    arg ? "started --minimized" : "with the settings window shown", pss);
    }
    std::filesystem::remove_all(data_home);
}

}  // namespace vorlix::bench
