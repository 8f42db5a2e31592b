// Many reminders falling due in the same minute: how late the last glow reaches the screen,
// how long a page's command waits meanwhile, and how fast the program quits mid-burst.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "dispatcher.hpp"
#include "gui_bench.hpp"
#include "lib.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "scheduler/engine.hpp"
#include "shell/embedded_pages.hpp"

namespace vorlix::bench {
namespace {

using namespace std::chrono;

constexpr int kBurst = 30;

// `count` reminders due daily at the minute of `due` (UTC), each with a style of its own, as
// the settings page makes them.
Result<sql::Pool> burst_database(const std::filesystem::path& dir, int count, system_clock::time_point due) {
    // The due time's minutes since midnight UTC become the cron fields; for example, 14:37 is 877
    // minutes, giving "37 14 * * *".
    const auto of_day = duration_cast<minutes>(due - floor<days>(due)).count();
    const std::string cron = fmt::format("{} {} * * *", of_day % 60, of_day / 60);
    VX_TRY(auto pool, db::init_db(dir));
    for (int i = 0; i < count; ++i) {
        // The style is inserted first so that `last_insert_rowid()` in the next statement is this
        // style's id; swapping the two inserts would link each reminder to the wrong row.
        VX_CHECK(pool.execute(
            "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_in_ms, "
            "fade_out_ms, name_position) VALUES ('[\"top\"]', 120, '#ff0000', 1.0, 0, 'none', 0, 0, 'off')"));
        VX_CHECK(pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                              "VALUES (?1, ?2, last_insert_rowid(), 't', 't')",
                              {sql::bind(fmt::format("Burst {}", i + 1)), sql::bind(cron)}));
    }
    return pool;
}

// Resolves once the glow page has mounted its glow and drawn a frame after that.
constexpr const char* kDrawn = R"(
    for (let i = 0; i < 2000 && !document.querySelector('.root.mounted'); i++)
        await new Promise((r) => setTimeout(r, 1));
    await new Promise((r) => requestAnimationFrame(() => r()));
    return !!document.querySelector('.root.mounted');)";

// The page calls a command back to back and keeps each round trip with its start time.
constexpr const char* kRoundTrips = R"(
    const out = [];
    const end = performance.now() + 6000;
    while (performance.now() < end) {
        const t0 = performance.now();
        JSON.parse(await window.webkit.messageHandlers.vorlix.postMessage(
            JSON.stringify({cmd: 'echo_task', args: {value: out.length}})));
        out.push([performance.timeOrigin + t0, performance.now() - t0]);
    }
    return out;)";

}  // namespace

void burst_latency(shell::GtkApp& app) {
    // The next minute, unless it is too close to start the page's calls before it.
    auto due = ceil<minutes>(system_clock::now());
    // If fewer than 5 s remain, the burst moves one minute later; for example, at 10:00:57, ceil
    // gives 10:01 with 3 s left, so `due` becomes 10:02.
    if (due - system_clock::now() < seconds(5)) due += minutes(1);
    const auto dir = std::filesystem::temp_directory_path() / ("vorlix-burst-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto pool = burst_database(dir, kBurst, due);
    if (!pool) {
        std::printf("burst: %s\n", pool.error().chain().c_str());
        return;
    }
    runtime::Runtime rt(4);
    AppStateSlot slot;
    Dispatcher dispatcher(rt, slot);
    // The page's round-trip script calls this command; it answers with its `value` argument
    // re-serialised, so it measures the dispatch path and not the work.
    dispatcher.add<nlohmann::json>("echo_task", Runs::Task, {"value"},
                                   [](const CommandContext&, nlohmann::json v) -> CommandResult { return v.dump(); });
    app.set_dispatcher(&dispatcher);
    testing::serve_assets(&embedded_pages());
    config::WindowConfig settings;  // shown, as while the user works in it
    settings.label = "settings";
    settings.url = "/settings/";
    settings.title = "settings";
    settings.width = 600;
    settings.height = 400;
    settings.visible = true;
    (void)app.create_window(settings);
    app.keep_spares(overlay::overlay_spare_spec());
    // The predicate is never true, so the main loop turns for the full 3 s, letting the settings
    // window and the spares load before measuring starts.
    app.run_until([] { return false; }, seconds(3));

    std::printf("burst: waiting %.0f s for %d reminders to fall due\n",
                duration<double>(due - system_clock::now()).count(), kBurst);

    auto state = overlay::OverlayState::create();
    auto [tx, rx] = scheduler::signal_channel();
    std::stop_source stop;
    // `rx` is moved into the thread, while `rt`, `app`, `pool` and `state` are borrowed by
    // reference; the engine runs until `stop` is requested.
    std::jthread engine([&, rx = std::move(rx)]() mutable {
        scheduler::run_engine(rt, app, *pool, std::move(rx), state, scheduler::real_engine_clock(), stop.get_token());
    });

    // The page's 6-second call loop starts 1 s before the due time, so its calls cover the start
    // of the burst.
    app.run_until([&] { return system_clock::now() >= due - seconds(1); }, minutes(2));
    // The callback holds its own copy of the shared pointer, so the slot it writes into stays
    // valid for as long as the callback exists.
    auto calls = std::make_shared<std::optional<Result<std::string>>>();
    testing::evaluate(app, "settings", kRoundTrips, [calls](Result<std::string> r) { *calls = std::move(r); });

    // Every new glow window is asked when its page has drawn; asked again when the question
    // went to a document that its load then replaced.
    std::map<std::string, std::optional<system_clock::time_point>> drawn;
    // This holds labels with a question still unanswered, so that no window is asked twice at
    // once.
    std::set<std::string> asking;
    app.run_until([&] {
        for (const auto& label : app.window_labels()) {
            // `drawn[label]` inserts an empty entry for each overlay window it sees; only entries
            // later given a time count as drawn.
            if (!label.starts_with("overlay-") || asking.contains(label) || drawn[label]) continue;
            asking.insert(label);
            testing::evaluate(app, label, kDrawn, [&drawn, &asking, label](Result<std::string> r) {
                asking.erase(label);
                const std::string answer = r.value_or(std::string());
                // A failed evaluation or a "false" answer leaves the entry empty, and `asking` was
                // already cleared, so the next turn asks again.
                if (answer == "true") drawn[label] = system_clock::now();
            });
        }
        const auto done = std::count_if(drawn.begin(), drawn.end(), [](const auto& d) { return d.second.has_value(); });
        // The loop waits until all 30 glows are drawn and the page's calls have answered, or 30 s
        // pass.
        return done == kBurst && calls->has_value();
    }, seconds(30));

    std::vector<double> late;
    for (const auto& [label, at] : drawn)
        if (at) late.push_back(duration<double, std::milli>(*at - due).count());
    std::printf("%d reminders due at once: %zu glows drawn; after the due time: first %.0f ms, p50 %.0f ms, "
                "last %.0f ms\n",
                kBurst, late.size(), percentile(late, 0), percentile(late, 0.5), percentile(late, 1));

    if (*calls && **calls) {
        // The page stores `timeOrigin + t0`, which is in epoch milliseconds, so its start times
        // can be compared directly with the due time in the same unit.
        const auto due_ms = static_cast<double>(duration_cast<milliseconds>(due.time_since_epoch()).count());
        const double last_ms = due_ms + percentile(late, 1);
        std::vector<double> during;
        // Each entry is [start in epoch ms, round trip in ms]; only calls that started between the
        // due time and the last glow's draw are kept.
        for (const auto& c : nlohmann::json::parse(***calls)) {
            const double at = c[0].get<double>();
            if (at >= due_ms && at <= last_ms) during.push_back(c[1].get<double>());
        }
        std::printf("command round trip from a page during the burst, %zu calls: p50 %.1f ms, p95 %.1f ms, "
                    "max %.1f ms\n",
                    during.size(), percentile(during, 0.5), percentile(during, 0.95), percentile(during, 1));
    } else {
        std::printf("burst: the page's calls failed\n");
    }

    stop.request_stop();
    std::atomic<bool> ended{false};
    // Joining the engine, the dismissals and the runtime shutdown run on a separate thread, while
    // the main thread keeps turning the main loop below until `ended` is set.
    std::thread join([&] {
        engine.join();
        // `dismiss` is called once per reminder in the burst, each time with no particular window
        // given.
        for (int i = 0; i < kBurst; ++i) (void)overlay::dismiss(overlay::Context{rt, app, state, *pool}, std::nullopt, "shortcut");
        rt.shutdown();
        ended = true;
    });
    app.run_until([&] { return ended.load(); }, seconds(30));
    join.join();
    // Up to 10 s is allowed for every overlay window to close before the dispatcher is detached
    // and the settings window is closed.
    app.run_until([&] {
        for (const auto& l : app.window_labels())
            if (l.starts_with("overlay-")) return false;
        return true;
    }, seconds(10));
    app.set_dispatcher(nullptr);
    (void)app.close("settings");
    std::filesystem::remove_all(dir);
}

void quit_mid_burst() {
    // `mkdtemp` replaces the Xs in place, so the template must be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/vorlix-quit-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    const std::filesystem::path data_home = dir_template;
    auto due = ceil<minutes>(system_clock::now());
    if (due - system_clock::now() < seconds(5)) due += minutes(1);
    // The database is created where the spawned program will look: in the `kAppIdentifier` folder
    // under the data home that its environment points to.
    auto pool = burst_database(data_home / kAppIdentifier, kBurst, due);
    if (!pool) {
        std::printf("quit mid-burst: %s\n", pool.error().chain().c_str());
        return;
    }
    std::vector<std::string> env = program_environment(data_home.string(), "info");
    // `NO_COLOR=1` is the common convention for turning off colour escape codes, so the log lines
    // can be matched as plain text.
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    // `envp` points into the strings in `env`, so `env` must stay alive through the spawn; the
    // list ends with a null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child drops its copy of the read
    // end.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = VORLIX_BINARY;
    std::string minimized = "--minimized";
    // `posix_spawn` takes non-const `char*` arguments, hence the writable string copies.
    char* argv[] = {binary.data(), minimized.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) return;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so once the child exits no write end remains and `read`
    // returns 0 instead of blocking.
    close(out[1]);

    // Quit once the third firing of the burst is under way.
    std::string seen;
    char buf[4096];
    ssize_t n;
    std::size_t fires = 0;
    while (fires < 3 && (n = read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        // The count is redone over all text seen so far, so a match split across two reads is
        // still found once the second read arrives; the loop also ends on EOF if fewer than three
        // firings appear.
        fires = 0;
        for (auto at = seen.find("scheduler: fire reminder"); at != std::string::npos;
             at = seen.find("scheduler: fire reminder", at + 1))
            ++fires;
    }
    // Timing starts just before SIGTERM is sent and ends when `waitpid` returns.
    const auto asked = steady_clock::now();
    kill(pid, SIGTERM);
    // The pipe is drained to EOF, so the child cannot block on a full pipe while shutting down.
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    waitpid(pid, nullptr, 0);
    const double took = duration<double, std::milli>(steady_clock::now() - asked).count();
    close(out[0]);
    auto conn = pool->acquire();
    // If no connection can be acquired, the count reads as 0; if the query fails, `value_or(-1)`
    // prints -1.
    const auto rows = conn ? (*conn)->fetch_one<std::int64_t>("SELECT count(*) FROM firings", {},
                                                              [](const sql::Row& r) { return r.first_i64(); })
                           : Result<std::int64_t>(0);
    std::printf("quit (SIGTERM) during a burst of %d: exited after %.0f ms; %lld of %d firings written\n", kBurst,
                took, static_cast<long long>(rows.value_or(-1)), kBurst);
    std::filesystem::remove_all(data_home);
}

}  // namespace vorlix::bench
