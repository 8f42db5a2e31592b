// How fast a firing's glow reaches the screen, and what an open glow costs in memory. The
// glow is seen the way the user sees it: a pixel of the top band is read off the screen
// until it turns the style's colour.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "gui_bench.hpp"
#include "proc_tree.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "pixel_watch.hpp"
#include "shell/embedded_pages.hpp"

namespace vorlix::bench {
namespace {

using namespace std::chrono;

// Inside the top band, beyond its blurred outermost pixels.
constexpr int kColumn = 640;
constexpr int kRow = 10;

void settle(shell::GtkApp& app, milliseconds d) {
    app.run_until([] { return false; }, d);
}

// The tree's PSS once the shell has what it keeps at rest: the spare that a glow took is
// replaced 1.5 s later and loads its page, so a sample taken before that misses its cost.
long steady_pss(shell::GtkApp& app, bool spares) {
    if (spares) app.run_until([&] { return app.spare_count() >= 1; }, seconds(10));
    settle(app, milliseconds(4000));
    return tree_pss_kib(getpid());
}

}  // namespace

void glow_latency(shell::GtkApp& app, bool spares) {
    PixelWatch watch(kColumn, kRow);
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
        if (i == 2) pss_before = steady_pss(app, spares);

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
        if (i == 2) pss_with_glow = steady_pss(app, spares);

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
    std::printf("memory of one open glow window at steady state (PSS of the process and its web processes): %+ld KiB\n",
                pss_with_glow - pss_before);
    std::filesystem::remove_all(dir);
}

}  // namespace vorlix::bench
