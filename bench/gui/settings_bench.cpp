// The real settings page on the program's whole command surface: how long its start-up
// takes with 1,000 stored reminders, and how long a style change with the on-screen
// preview on takes to reach the screen.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/all.hpp"
#include "update/commands.hpp"
#include "db.hpp"
#include "dispatcher.hpp"
#include "gui_bench.hpp"
#include "lib.hpp"
#include "settings_window.hpp"
#include "overlay/state.hpp"
#include "overlay/window.hpp"
#include "pixel_watch.hpp"
#include "proc_tree.hpp"
#include "runtime/runtime.hpp"
#include "shell/autostart.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/global_shortcut.hpp"

namespace vorlix::bench {
namespace {

using namespace std::chrono;

Result<std::string> eval(shell::GtkApp& app, const std::string& body) {
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    testing::evaluate(app, "settings", body, [result](Result<std::string> r) { *result = std::move(r); });
    if (!app.run_until([&] { return result->has_value(); }, seconds(60))) return fail("page did not answer");
    return std::move(**result);
}

// Polls the page until `condition` holds; the page's own clock once two frames have been
// drawn after that (performance.now(), from its navigation start), or nothing by the deadline.
std::optional<double> page_time_when(shell::GtkApp& app, const std::string& condition, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        auto r = eval(app, "if (!(" + condition + ")) return null;"
                           "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                           "return performance.now();");
        if (r && *r != "null") return std::stod(*r);
        app.run_until([] { return false; }, milliseconds(2));  // the page is not kept busy answering
    }
    return std::nullopt;
}

// The program's command surface and a state of its own, in a slot the dispatcher reads, as
// the program's entry keeps them.
struct Program {
    explicit Program(shell::GtkApp& app)
        : app(app), dir(std::filesystem::temp_directory_path() / ("vorlix-settings-bench-" + std::to_string(getpid()))),
          launch_at_login(VORLIX_BINARY, {"--minimized"}, dir / "autostart"),
          updates(app, update::configured_updater_options()), dispatcher(runtime, slot) {
        std::filesystem::create_directories(dir);
        auto opened = db::init_db(dir);
        if (!opened) {
            std::printf("settings page: %s\n", opened.error().chain().c_str());
            return;
        }
        pool = *opened;
        auto [tx, rx] = scheduler::signal_channel();
        scheduler_rx.emplace(std::move(rx));
        ready = slot.set(std::make_shared<const AppState>(
            AppState{*pool, overlay::OverlayState::create(), tx, std::make_shared<overlay::RecentDismissals>()}));
        commands::register_all_commands(dispatcher, runtime, app, shortcuts, launch_at_login);
        update::register_update_commands(dispatcher, updates);
        app.set_dispatcher(&dispatcher);
        testing::serve_assets(&embedded_pages());
        app.keep_spares(overlay::overlay_spare_spec());  // as start-up does
    }
    ~Program() {
        app.set_dispatcher(nullptr);
        updates.stop();
        runtime.shutdown();
        shortcuts.stop();
        std::filesystem::remove_all(dir);
    }

    shell::GtkApp& app;
    std::filesystem::path dir;
    std::optional<sql::Pool> pool;
    std::optional<scheduler::SignalReceiver> scheduler_rx;
    shell::GlobalShortcut shortcuts;
    shell::LaunchAtLogin launch_at_login;
    update::UpdateService updates;
    AppStateSlot slot;
    runtime::Runtime runtime{2};
    Dispatcher dispatcher;
    bool ready = false;
};

// The settings window as the program defines it, created and shown as start-up does.
void open_settings(shell::GtkApp& app) {
    (void)app.create_window(config::build_context().settings_window);
    show_settings_window(app);
}

void close_settings(shell::GtkApp& app) {
    (void)app.close("settings");
    app.run_until([&] { return !app.has_window("settings"); }, seconds(5));
}

// The settings window opened and its start-up sequence finished; otherwise closed again and
// said so for `what`.
bool open_started(shell::GtkApp& app, const char* what) {
    open_settings(app);
    if (page_time_when(app, "Array.from(document.querySelectorAll('h2')).some((h) => h.textContent === 'Stats')",
                       seconds(60)))
        return true;
    std::printf("%s: the page never finished its start-up\n", what);
    close_settings(app);
    return false;
}

// Window shown to the start-up sequence finished and drawn, over `runs` windows: the first
// also starts the web process, as the program's own start does, and is reported apart.
void time_startups(shell::GtkApp& app, const std::string& what, std::size_t rows, int runs) {
    // The sequence's last step fills the statistics; its first, the list, whose first rows and
    // last row are built whether or not the rest are.
    const std::string list = rows == 0 ? "!document.querySelector('li')"
                                       : "document.querySelector('li:last-child .name')?.textContent === 'Reminder " +
                                             std::to_string(rows) + "'";
    const std::string finished =
        list + " && Array.from(document.querySelectorAll('h2')).some((h) => h.textContent === 'Stats')";
    std::vector<double> shown_to_done, navigation_to_done;
    for (int run = 0; run < runs; ++run) {
        const auto shown = steady_clock::now();
        open_settings(app);
        // The page's clock starts with its navigation, a little after the window is made.
        auto page_done = page_time_when(app, finished, seconds(60));
        const double elapsed = duration<double, std::milli>(steady_clock::now() - shown).count();
        close_settings(app);
        if (!page_done) {
            std::printf("settings start-up %s: the page never finished\n", what.c_str());
            return;
        }
        if (run == 0 && runs > 1) {
            std::printf("settings start-up %s, first window: shown to finished %.0f ms, navigation start to "
                        "finished %.0f ms\n", what.c_str(), elapsed, *page_done);
            continue;
        }
        shown_to_done.push_back(elapsed);
        navigation_to_done.push_back(*page_done);
    }
    std::printf("settings start-up %s, %zu windows: shown to finished p50 %.0f ms, p95 %.0f ms, max %.0f ms; "
                "navigation start to finished p50 %.0f ms, p95 %.0f ms\n",
                what.c_str(), shown_to_done.size(), percentile(shown_to_done, 0.5), percentile(shown_to_done, 0.95),
                percentile(shown_to_done, 1.0), percentile(navigation_to_done, 0.5),
                percentile(navigation_to_done, 0.95));
}

void startup(shell::GtkApp& app, Program& p) {
    (void)p.pool->execute("DELETE FROM reminders");
    time_startups(app, "with no reminders", 0, 6);
    (void)p.pool->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "SELECT 'Reminder ' || i, '*/' || (1 + i % 59) || ' * * * *', 1, '2030-01-01T00:00:00+00:00', "
        "'2030-01-01T00:00:00+00:00' FROM n");
    time_startups(app, "with 1,000 reminders", 1000, 21);

    // Where the time goes: the list's own round trip, from the page.
    open_settings(app);
    if (page_time_when(app, "document.querySelector('li:last-child .name')?.textContent === 'Reminder 1000'", seconds(60))) {
        auto r = eval(app, R"js(const times = [];
            for (let i = 0; i < 10; i++) {
              const t0 = performance.now();
              JSON.parse(await window.webkit.messageHandlers.vorlix.postMessage(JSON.stringify({ cmd: 'list_reminders', args: {} })));
              times.push(performance.now() - t0);
            }
            times.sort((a, b) => a - b);
            return times[5];)js");
        if (r) std::printf("list_reminders with 1,000 reminders, called from the page and parsed: p50 %s ms\n", r->c_str());
    }
    close_settings(app);
    (void)p.pool->execute("DELETE FROM reminders");
}

void style_preview(shell::GtkApp& app) {
    PixelWatch watch(640, 10);  // inside the top band of the preview
    if (!watch.ok()) {
        std::printf("style preview: no second X connection\n");
        return;
    }
    if (!open_started(app, "style preview")) return;
    // A new reminder's editor, its glow made red and opaque, then the on-screen preview on.
    const std::string set_field = R"js(
        const set = (label, value) => {
          const l = Array.from(document.querySelectorAll('label')).find((l) => l.textContent.trim() === label);
          l.control.value = value;
          l.control.dispatchEvent(new Event('input', { bubbles: true }));
        };)js";
    (void)eval(app, "Array.from(document.querySelectorAll('button')).find((b) => b.textContent === '+ New').click();");
    app.run_until([] { return false; }, milliseconds(300));
    (void)eval(app, set_field + "set('Color', '#ff0000'); set('Opacity', '1'); set('Fade in (ms)', '0'); "
                                "set('Fade out (ms)', '0'); document.querySelector('.switch input').click();");
    std::atomic<bool> looked{false};
    std::optional<steady_clock::time_point> seen;
    std::thread first([&] {
        seen = watch.wait_for(is_red, seconds(20));
        looked = true;
    });
    app.run_until([&] { return looked.load(); }, seconds(21));
    first.join();
    if (!seen) {
        std::printf("style preview: the first preview never reached the screen\n");
        close_settings(app);
        return;
    }
    // A glow built in a warm spare window reaches the screen sooner; a spare taken is made
    // anew 1.5 s later. Changes far apart find one ready, changes close together do not.
    int change = 0;
    const auto changes = [&](milliseconds apart, int count) {
        std::vector<double> to_screen;
        for (int i = 0; i < count; ++i) {
            const bool green = change++ % 2 == 0;
            app.run_until([] { return false; }, apart);
            looked = false;
            seen.reset();
            std::thread looker([&] {
                seen = watch.wait_for(green ? is_green : is_red, seconds(10));
                looked = true;
            });
            const auto changed = steady_clock::now();
            (void)eval(app, set_field + "set('Color', '" + (green ? "#00ff00" : "#ff0000") + "');");
            app.run_until([&] { return looked.load(); }, seconds(11));
            looker.join();
            if (seen) to_screen.push_back(duration<double, std::milli>(*seen - changed).count());
        }
        if (to_screen.empty()) {
            std::printf("style preview: no change reached the screen\n");
            return;
        }
        std::printf("style change with the on-screen preview on to the new glow on screen, %zu changes %.1f s apart "
                    "(250 ms restart delay included): p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
                    to_screen.size(), static_cast<double>(apart.count()) / 1000, percentile(to_screen, 0.5),
                    percentile(to_screen, 0.95), percentile(to_screen, 1.0));
    };
    changes(milliseconds(2500), 12);
    changes(milliseconds(400), 12);
    (void)eval(app, "document.querySelector('.switch input').click();");
    app.run_until([&] {
        for (const auto& l : app.window_labels())
            if (l.starts_with("overlay-")) return false;
        return true;
    }, seconds(10));
    close_settings(app);
}


// Oversized and deeply nested input sent from the real page, as a broken or hostile page
// could: what each call answers, and what the process tree's memory and the listing cost
// afterwards. A damaged row among a thousand: how many the page still receives.
void oversized_input(shell::GtkApp& app, Program& p) {
    if (!open_started(app, "oversized input")) return;
    app.run_until([] { return false; }, seconds(3));
    const long pss_before = tree_pss_kib(getpid());
    const long own_before = sample_process(getpid()).pss_kib;
    // Each sent as the page's bridge sends it; the answer's first 150 characters are shown.
    const auto sends = R"js(
        const post = async (text) => {
          const t0 = performance.now();
          let answer;
          try { answer = 'resolved ' + await window.webkit.messageHandlers.vorlix.postMessage(text); }
          catch (e) { answer = 'rejected ' + e.message; }
          return `${(performance.now() - t0).toFixed(0)} ms: ${answer.slice(0, 150)}`;
        };
        const big = 'x'.repeat(10 * 1024 * 1024), mib = 'x'.repeat(1000 * 1000);
        const style = (over) => ({ edges: ['top'], size_px: 80, color: '#8AB4F8', opacity: 0.6, ...over });
        const reminder = (over, styleOver = {}) =>
          ({ name: 'n', cron_expr: '* * * * *', timeout_seconds: null, glow_style: style(styleOver), ...over });
        const create = (r) => JSON.stringify({ cmd: 'create_reminder', args: { new: r } });
        const deep = '['.repeat(100000) + ']'.repeat(100000);
        const cases = {
          'name of 10 MB': create(reminder({ name: big })),
          'name of 1,000,000 characters': create(reminder({ name: mib })),
          'colour of 10 MB': create(reminder({}, { color: big })),
          'edge list of 1,000,000 entries': create(reminder({}, { edges: Array(1000000).fill('top') })),
          'edge list of 100,000 entries': create(reminder({}, { edges: Array(100000).fill('top') })),
          'setting key of 10 MB': JSON.stringify({ cmd: 'set_setting', args: { key: big, value: 1 } }),
          'setting value of 10 MB': JSON.stringify({ cmd: 'set_setting', args: { key: 'k', value: big } }),
          'setting value of 1,000,000 characters': JSON.stringify({ cmd: 'set_setting', args: { key: 'k', value: mib } }),
          'setting value nested 100,000 deep': '{"cmd":"set_setting","args":{"key":"k","value":' + deep + '}}',
          'event payload nested 100,000 deep':
            '{"cmd":"plugin:event|emit","args":{"event":"x","payload":' + deep + '}}',
          'NaN': '{"cmd":"set_setting","args":{"key":"k","value":NaN}}',
          '1e400': '{"cmd":"set_setting","args":{"key":"k","value":1e400}}',
        };
        const out = [];
        for (const [what, text] of Object.entries(cases)) out.push(`${what}: ${await post(text)}`);
        return out;)js";
    auto answers = eval(app, sends);
    if (!answers) {
        std::printf("oversized input: %s\n", answers.error().chain().c_str());
        close_settings(app);
        return;
    }
    for (const auto& line : nlohmann::json::parse(*answers)) std::printf("  %s\n", line.get<std::string>().c_str());
    // Steady state: the collectors of both processes have had their turn with the big strings.
    app.run_until([] { return false; }, seconds(20));
    const long pss_after = tree_pss_kib(getpid());
    const long own_after = sample_process(getpid()).pss_kib;
    // The page's own strings (10 MB each, built in its script) stay in the web process's heap
    // until its collector runs: the program's process is reported apart.
    std::printf("PSS before the oversized calls: tree %ld KiB (program %ld KiB); after: tree %ld KiB (%+ld KiB), "
                "program %ld KiB (%+ld KiB)\n",
                pss_before, own_before, pss_after, pss_after - pss_before, own_after, own_after - own_before);

    (void)p.pool->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "SELECT 'Reminder ' || i, '* * * * *', 1, 't', 't' FROM n");
    (void)p.pool->execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                          "VALUES (CAST(X'41FFFE42' AS TEXT), '* * * * *', 1, 't', 't')");
    auto listed = eval(app, R"js(
        const call = () => window.webkit.messageHandlers.vorlix.postMessage(JSON.stringify({ cmd: 'list_reminders', args: {} }));
        const text = await call();
        const t0 = performance.now();
        await Promise.all(Array.from({ length: 1000 }, call));
        return `${JSON.parse(text).length} of 1000 reminders listed, the damaged one as ${JSON.stringify(JSON.parse(text)[999].name)}; ` +
               `1,000 concurrent list_reminders ${(performance.now() - t0).toFixed(0)} ms`;)js");
    std::printf("%s\n", listed ? listed->c_str() : listed.error().chain().c_str());
    close_settings(app);
    (void)p.pool->execute("DELETE FROM reminders");
}

}  // namespace

void settings_page(shell::GtkApp& app, bool start_up, bool preview, bool oversized) {
    Program p(app);
    if (!p.ready) return;
    if (start_up) startup(app, p);
    if (preview) style_preview(app);
    if (oversized) oversized_input(app, p);
}

}  // namespace vorlix::bench
