// How fast a firing's glow reaches the screen, and what an open glow costs in memory. The
// glow is seen the way the user sees it: a pixel of the top band is read off the screen
// until it turns the style's colour.

#include <gdk/gdk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// The program's pages, and its hidden settings window: monitors are asked through a window.
void open_hidden_settings(shell::GtkApp& app) {
    testing::serve_assets(&embedded_pages());
    config::WindowConfig settings;
    settings.label = "settings";
    settings.url = "/settings/";
    settings.title = "settings";
    settings.visible = false;
    (void)app.create_window(settings);
}

// The data folder of a benchmark's own, in the temp folder; the benchmark removes it.
std::filesystem::path bench_dir(const char* name) {
    return std::filesystem::temp_directory_path() / fmt::format("vorlix-{}-bench-{}", name, getpid());
}

// A database of its own in `dir`; nothing (and a line saying why) when it cannot open.
std::optional<sql::Pool> bench_database(const std::filesystem::path& dir, const char* bench) {
    std::filesystem::create_directories(dir);
    auto pool = db::init_db(dir);
    if (!pool) {
        std::printf("%s: %s\n", bench, pool.error().chain().c_str());
        return std::nullopt;
    }
    return std::move(*pool);
}

// A reminder due every minute with a 160 px orange top band at .8, its pulse 1.8 s when on.
void add_top_band_reminder(sql::Pool& pool, const std::string& name, bool pulse, const std::string& effect) {
    (void)pool.execute(fmt::format(
        "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, pulse_period_ms, completion_effect, "
        "fade_in_ms, fade_out_ms, name_position) VALUES ('[\"top\"]', 160, '#FF7A1A', 0.8, {}, 1800, '{}', 250, "
        "250, 'off')",
        pulse ? 1 : 0, effect));
    (void)pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                       "VALUES (?1, '* * * * *', last_insert_rowid(), 't', 't')",
                       {sql::bind(name)});
}

}  // namespace

void glow_latency(shell::GtkApp& app, bool spares, const std::string& effect) {
    PixelWatch watch(kColumn, kRow);
    if (!watch.ok()) {
        std::printf("glow latency: no second X connection\n");
        return;
    }
    const auto dir = bench_dir("glow");
    auto pool = bench_database(dir, "glow latency");
    if (!pool) return;
    (void)pool->execute(
        "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_in_ms, fade_out_ms, "
        "name_position) VALUES ('[\"top\"]', 120, '#ff0000', 1.0, 0, ?1, 0, 0, 'off')",
        {sql::bind(effect)});
    (void)pool->execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                        "VALUES ('Bench', '* * * * *', 2, 't', 't')");

    open_hidden_settings(app);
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
            auto shown = overlay::spawn_for_firing(overlay::Context{rt, app, state, *pool}, i, 1);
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
            (void)overlay::dismiss(overlay::Context{rt, app, state, *pool}, std::nullopt, "shortcut");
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
    std::printf("%s, completion effect %s:\n", spares ? "with warm spare windows" : "without spare windows",
                effect.c_str());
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

namespace vorlix::bench {
namespace {

// A pixel's changes per second over `span`, read from an X connection of its own: how many
// distinct frames of a pulse reach the screen.
double changes_per_second(int x, int y, milliseconds span) {
    PixelWatch watch(x, y);
    if (!watch.ok()) return 0;
    std::optional<unsigned long> last;
    int changes = 0;
    (void)watch.wait_for([&](unsigned long p) {
        if (last && *last != p) ++changes;
        last = p;
        return false;
    }, span);
    return changes * 1000.0 / static_cast<double>(span.count());
}

}  // namespace

void glow_motion_cost(shell::GtkApp& app) {
    const auto dir = bench_dir("motion");
    auto pool = bench_database(dir, "glow motion");
    if (!pool) return;
    const char* effects[] = {"none", "flash", "ripple", "slide", "dissolve", "sparkle"};
    for (const char* effect : effects) add_top_band_reminder(*pool, effect, true, effect);
    open_hidden_settings(app);
    app.keep_spares(overlay::overlay_spare_spec());
    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    const pid_t self = getpid();
    const auto cpu_percent = [&](milliseconds span) {
        TreeCpu cpu(self);
        settle(app, span);
        cpu.sample();
        return 100.0 * cpu.seconds_used() / (static_cast<double>(span.count()) / 1000.0);
    };
    long firing = 0;
    std::printf("a pulsing glow (top band 160 px, opacity .8, period 1800 ms, fades 250 ms), per effect:\n");
    // Where each effect first shows, away from the pulsing band: the flash's middle, the row
    // from the ripple's middle out to its widest ring, the middle of the first spark below the
    // band (the third: the root fades the sparks with it, so later ones are never seen).
    struct Probe {
        int x, y, width;
    };
    const std::map<std::string, Probe> seen_at = {
        {"flash", {640, 512, 1}}, {"ripple", {640, 512, 170}}, {"sparkle", {141, 205, 1}}};
    std::map<std::string, std::vector<double>> seen_ms;
    for (std::size_t reminder = 1; reminder <= std::size(effects); ++reminder)
    for (int run = 0; run < (seen_at.contains(effects[reminder - 1]) ? 8 : 1); ++run) {
        const char* effect = effects[reminder - 1];
        const bool costs = run == 0;
        const long pss_before = costs ? steady_pss(app, true) : 0;
        (void)pool->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (?1, '2026-12-15T10:00:00+00:00')",
                            {sql::bind(static_cast<std::int64_t>(reminder))});
        ++firing;
        std::atomic<bool> returned{false};
        rt.spawn([&] {
            (void)overlay::spawn_for_firing(overlay::Context{rt, app, state, *pool}, firing, static_cast<std::int64_t>(reminder));
            returned = true;
        });
        app.run_until([&] { return returned.load(); }, seconds(10));
        if (!costs) settle(app, milliseconds(1500));
        const long pss_shown = costs ? steady_pss(app, true) : 0;
        const double cpu = costs ? cpu_percent(milliseconds(5000)) : 0;
        // The band's middle: the pulse moves it between .4 and .2 of the colour.
        std::atomic<bool> counted{false};
        double frames = 0;
        std::thread counter([&] {
            if (costs) frames = changes_per_second(640, 60, milliseconds(3000));
            counted = true;
        });
        app.run_until([&] { return counted.load(); }, seconds(5));
        counter.join();

        // The dismissal: what the effect costs while it plays.
        std::atomic<bool> gone{false};
        TreeCpu cpu_playing_meter(self);
        auto last_sample = steady_clock::now();
        // A sample now and then while the effect plays, so that a process that ends still counts.
        const auto sampling = [&](auto&& done) {
            return [&, done] {
                if (steady_clock::now() - last_sample >= milliseconds(100)) {
                    cpu_playing_meter.sample();
                    last_sample = steady_clock::now();
                }
                return done();
            };
        };
        std::optional<steady_clock::time_point> seen;
        std::atomic<bool> looked{true};
        std::thread looker;
        if (const auto at = seen_at.find(effect); at != seen_at.end()) {
            looked = false;
            looker = std::thread([&, at] {
                PixelWatch watch(at->second.x, at->second.y, at->second.width);
                seen = watch.wait_for([](unsigned long p) { return p != 0x336699; }, seconds(3));
                looked = true;
            });
            std::this_thread::sleep_for(milliseconds(20));
        }
        const auto begun = steady_clock::now();
        rt.spawn([&] {
            (void)overlay::dismiss(overlay::Context{rt, app, state, *pool}, std::nullopt, "shortcut");
            gone = true;
        });
        long pss_playing = 0;
        app.run_until(sampling([&] { return gone.load(); }), seconds(10));
        app.run_until(sampling([&] { return looked.load(); }), seconds(4));
        if (looker.joinable()) looker.join();
        if (seen) seen_ms[effect].push_back(duration<double, std::milli>(*seen - begun).count());
        else if (!looked.load() || seen_at.contains(effect)) std::printf("  effect %s: never seen on screen\n", effect);
        pss_playing = tree_pss_kib(self);
        app.run_until(sampling([&] {
            for (const auto& l : app.window_labels())
                if (l.starts_with("overlay-")) return false;
            return true;
        }), seconds(10));
        cpu_playing_meter.sample();
        const double played_s = duration<double>(steady_clock::now() - begun).count();
        const double cpu_playing = 100.0 * cpu_playing_meter.seconds_used() / played_s;
        if (costs) std::printf("  effect %-8s shown: %+6ld KiB PSS, CPU %5.1f %% of a core, %4.1f pulse frames/s on screen; "
                    "while the effect plays (%.0f ms): %+6ld KiB PSS, CPU %5.1f %%\n",
                    effect, pss_shown - pss_before, cpu, frames, played_s * 1000, pss_playing - pss_before,
                    cpu_playing);
        settle(app, milliseconds(2500));
    }
    for (const auto& [effect, ms] : seen_ms)
        std::printf("  dismissal request to the %s seen on screen, %zu runs: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                    effect.c_str(), ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
                    *std::max_element(ms.begin(), ms.end()));
    rt.shutdown();
    (void)app.close("settings");
    std::filesystem::remove_all(dir);
}

}  // namespace vorlix::bench

namespace vorlix::bench {

void pulse_without_compositor_cost(shell::GtkApp& app, const std::function<bool(bool)>& compositor) {
    if (!gdk_screen_is_composited(gdk_screen_get_default()) || !compositor(false) || !compositor(true)) {
        std::printf("pulse and compositor: needs a compositor of its own to stop and start\n");
        return;
    }
    const auto dir = bench_dir("pulse");
    auto pool = bench_database(dir, "pulse and compositor");
    if (!pool) return;
    for (const bool pulse : {true, false}) add_top_band_reminder(*pool, "Tea", pulse, "none");
    open_hidden_settings(app);
    app.keep_spares(overlay::overlay_spare_spec());
    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    const pid_t self = getpid();
    long firing = 0;
    const auto show = [&](std::int64_t reminder) {
        (void)pool->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (?1, '2026-12-15T10:00:00+00:00')",
                            {sql::bind(reminder)});
        ++firing;
        std::atomic<bool> returned{false};
        rt.spawn([&] {
            (void)overlay::spawn_for_firing(overlay::Context{rt, app, state, *pool}, firing, reminder);
            returned = true;
        });
        app.run_until([&] { return returned.load(); }, seconds(10));
        settle(app, milliseconds(2000));
    };
    const auto dismiss = [&] {
        std::atomic<bool> gone{false};
        rt.spawn([&] {
            (void)overlay::dismiss(overlay::Context{rt, app, state, *pool}, std::nullopt, "shortcut");
            gone = true;
        });
        app.run_until([&] { return gone.load(); }, seconds(10));
        settle(app, milliseconds(1500));
    };
    const auto cpu_percent = [&](milliseconds span) {
        TreeCpu cpu(self);
        settle(app, span);
        cpu.sample();
        return 100.0 * cpu.seconds_used() / (static_cast<double>(span.count()) / 1000.0);
    };
    // The band's middle moves between .4 and .2 of the colour while it pulses.
    const auto frames = [&] {
        std::atomic<bool> counted{false};
        double out = 0;
        std::thread counter([&] {
            out = changes_per_second(640, 60, milliseconds(3000));
            counted = true;
        });
        app.run_until([&] { return counted.load(); }, seconds(5));
        counter.join();
        return out;
    };
    std::printf("a glow (top band 160 px, opacity .8), CPU of the whole tree over 5 s while shown:\n");
    show(1);
    std::printf("  pulsing, with a compositor:    CPU %5.1f %% of a core, %4.1f pulse frames/s on screen\n",
                cpu_percent(milliseconds(5000)), frames());
    dismiss();
    (void)compositor(false);
    show(1);
    std::printf("  pulsing, without a compositor: CPU %5.1f %% of a core, %4.1f pulse frames/s on screen\n",
                cpu_percent(milliseconds(5000)), frames());
    // The compositor comes back under the shown glow: when its band moves again.
    const auto back = steady_clock::now();
    (void)compositor(true);
    std::optional<steady_clock::time_point> moving;
    {
        std::atomic<bool> looked{false};
        std::thread looker([&] {
            PixelWatch watch(640, 60);
            std::optional<unsigned long> first;
            moving = watch.wait_for([&](unsigned long p) {
                if (!first) first = p;
                return p != *first;
            }, seconds(5));
            looked = true;
        });
        app.run_until([&] { return looked.load(); }, seconds(6));
        looker.join();
    }
    if (moving) std::printf("  compositor back: pulse seen moving after %.0f ms\n",
                            duration<double, std::milli>(*moving - back).count());
    else std::printf("  compositor back: the pulse was not seen moving within 5 s\n");
    dismiss();
    (void)compositor(false);
    show(2);
    std::printf("  still, without a compositor:   CPU %5.1f %% of a core\n", cpu_percent(milliseconds(5000)));
    dismiss();
    (void)compositor(true);
    rt.shutdown();
    (void)app.close("settings");
    std::filesystem::remove_all(dir);
}

}  // namespace vorlix::bench
