/*
 * Builds the shared harness that the GUI tests run on: main starts the GTK shell against a real
 * display, wires the program's command dispatcher, update service and shortcut service onto it,
 * and publishes them through file-level pointers that the accessor functions hand to tests. A
 * lazily made shared database and application state are stored once in the dispatcher's slot, and
 * reset_shared_state returns them to their seeded rows between tests. The helpers drive pages by
 * pumping the shell's event loop until a script answers, a window loads or an X window appears.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>
#include <memory>
#include <optional>

#include "gui_support.hpp"

#include <fmt/format.h>

#include "commands/all.hpp"
#include "update/commands.hpp"
#include "db.hpp"
#include "shell/autostart.hpp"
#include "shell/embedded_pages.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

const vorlix::shell::AssetTable& gui_test_pages();

namespace vorlix::testing {

namespace {
// Null until main fills them just before RUN_ALL_TESTS; the accessors below dereference them
// unchecked, so they may only be called while tests run.
shell::GtkApp* g_app = nullptr;
AppStateSlot g_slot;
runtime::Runtime* g_runtime = nullptr;
Dispatcher* g_dispatcher = nullptr;
update::UpdateService* g_updates = nullptr;
shell::GlobalShortcut* g_shortcuts = nullptr;
const TempDir* g_web_dir = nullptr;

// Made on first use, removed with its directory when the process ends.
struct SharedState {
    // Aborts instead of failing a test, because every test using shared_state would otherwise run
    // without a database or against a different stored state.
    SharedState() {
        auto pool = db::init_db(dir.path());
        if (!pool) {
            std::fprintf(stderr, "shared database: %s\n", pool.error().chain().c_str());
            std::abort();
        }
        auto [tx, rx] = scheduler::signal_channel();
        scheduler_rx.emplace(std::move(rx));
        state = std::make_shared<const AppState>(AppState{*pool, overlay::OverlayState::create(), std::move(tx),
                                                          std::make_shared<overlay::RecentDismissals>()});
        auto conn = *pool->acquire();
        // The settings rows exactly as a fresh database holds them, reinserted by
        // reset_shared_state after it empties the table.
        seeded_settings = *conn->fetch_all<std::pair<std::string, std::string>>(
            "SELECT key, value FROM settings", {}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
                VX_TRY(auto key, r.get_text("key"));
                VX_TRY(auto value, r.get_text("value"));
                return std::pair{key, value};
            });
        // COALESCE turns an empty table into 0, so every style id above this value is one a test
        // added.
        seeded_styles = *conn->fetch_one<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM glow_styles", {},
                                                       [](const sql::Row& r) { return r.first_i64(); });
        if (!g_slot.set(state)) {
            std::fprintf(stderr, "the application state was stored before the shared one\n");
            std::abort();
        }
    }

    TempDir dir;
    std::shared_ptr<const AppState> state;
    std::optional<scheduler::SignalReceiver> scheduler_rx;  // kept: the commands' signals have a receiver
    std::vector<std::pair<std::string, std::string>> seeded_settings;
    std::int64_t seeded_styles = 0;  // the highest glow style id the database was made with
};

SharedState& shared() {
    // A function-local static: built on the first call, with thread-safe initialisation, and
    // destroyed at exit, which also removes its directory.
    static SharedState made;
    return made;
}
}  // namespace

shell::GtkApp& app() { return *g_app; }
Dispatcher& dispatcher() { return *g_dispatcher; }
update::UpdateService& updates() { return *g_updates; }
runtime::Runtime& runtime() { return *g_runtime; }
shell::GlobalShortcut& shortcuts() { return *g_shortcuts; }

const AppState& shared_state() { return *shared().state; }
std::shared_ptr<const AppState> shared_state_ptr() { return shared().state; }
overlay::Context glows() { return overlay::context_of(runtime(), app(), shared_state()); }

// Only the rows are restored; the two overlay checks at the end report a leftover glow or preview
// but do not clear it.
void reset_shared_state() {
    SharedState& s = shared();
    const sql::Pool& pool = s.state->db;
    for (const char* sql : {"DELETE FROM firings", "DELETE FROM reminders", "DELETE FROM stats_daily",
                            "DELETE FROM settings"}) {
        auto done = pool.execute(sql);
        EXPECT_TRUE(done) << sql << ": " << done.error().chain();
    }
    // For example, with seeded_styles 3 and a test that added styles 4 and 5, both are deleted and
    // 1 to 3 stay.
    EXPECT_TRUE(pool.execute("DELETE FROM glow_styles WHERE id > ?1", {sql::bind(s.seeded_styles)}));
    for (const auto& [key, value] : s.seeded_settings)
        EXPECT_TRUE(pool.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", {sql::bind(key), sql::bind(value)}));
    // Empties the recent dismissals by popping until pop_recent yields nothing.
    while (s.state->recent_dismissals->pop_recent()) {
    }
    app().set_dark_theme(false);  // the toolkit as the settings it starts with
    EXPECT_TRUE(s.state->overlay->active.lock()->empty()) << "a glow of an earlier test is still on screen";
    EXPECT_FALSE(s.state->overlay->preview.lock()->has_value()) << "a preview of an earlier test is still on screen";
}

Result<std::string> eval(const std::string& label, const std::string& body, std::chrono::milliseconds timeout) {
    // Shared: a page that answers after the timeout must find the slot still there.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    evaluate(app(), label, body, [result](Result<std::string> r) { *result = std::move(r); });
    // run_until keeps pumping the shell's loop, so the page can run the script and call back; the
    // answer is the script's return value as text, such as true or a quoted string.
    if (!app().run_until([&] { return result->has_value(); }, timeout)) return fail("page did not answer in time");
    return std::move(**result);
}

std::filesystem::path web_data_dir() { return g_web_dir->path() / "data"; }

// Each attempt may itself wait up to two seconds, so the call can run past its deadline by that
// much plus the 20 ms pause.
bool wait_loaded(const std::string& label, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The view's first, empty document is complete too: wait for the program's page.
        auto r = eval(label, "return location.protocol === 'vorlix:' && document.readyState === 'complete';",
                      std::chrono::seconds(2));
        if (r.value_or("") == "true") return true;
        // A predicate that is never true makes run_until a 20 ms pause that still services the
        // event loop.
        app().run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    return false;
}

// Makes a fresh database holding one glow style from the given column list and values, one
// reminder and one firing of reminder 1, as the tests' firing 1 and reminder 1 expect.
Result<sql::Pool> glow_database(const std::filesystem::path& dir, std::string_view style_columns,
                                std::string_view style_values) {
    VX_TRY(auto pool, db::init_db(dir));
    VX_CHECK(pool.execute(fmt::format("INSERT INTO glow_styles ({}) VALUES ({})", style_columns, style_values)));
    VX_CHECK(pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                          "VALUES ('Tea', '* * * * *', 2, 't', 't')"));
    VX_CHECK(pool.execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:00:00+00:00')"));
    return pool;
}

// Collects all of the command's standard output; if popen fails the result is empty.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

// The title is anchored with ^ and $ so only an exact title matches, and the first match is taken;
// an empty string means no visible window appeared within the limit.
std::string visible_window_id(const std::string& title, std::chrono::milliseconds limit) {
    std::string id;
    const auto search = [&] {
        id = command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return !id.empty();
    };
    app().run_until(search, limit);
    return id;
}

// WebKit's web processes among this process's children (the name is cut to 15 characters).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        // Non-numeric entries such as self parse to 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // rfind finds the last parenthesis because a process name may contain one; the state and
        // parent pid follow ") " in that order.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        char state = 0;
        pid_t ppid = 0;
        std::istringstream(line.substr(close + 2)) >> state >> ppid;
        // Zombies are left out: a web process that exited but is not yet reaped still has a stat
        // entry.
        if (ppid == getpid() && name.starts_with("WebKitWebProces") && state != 'Z') out.push_back(pid);
    }
    closedir(d);
    return out;
}

// The settings window stays hidden and is shared nothing with other tests; each test that opens it
// closes it by its label.
Result<void> open_settings_window() {
    serve_assets(&embedded_pages());
    config::WindowConfig settings;
    settings.label = "settings";
    settings.url = "/settings/";
    settings.title = "settings";
    settings.visible = false;
    return app().create_window(settings);
}

}  // namespace vorlix::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The shell's own warnings go to standard output, where a failing test shows them.
    static vorlix::log::Logger logger(std::filesystem::temp_directory_path(),
                                      vorlix::log::LoggerOptions{.filter = *vorlix::log::Filter::parse("warn"), .color = false});
    vorlix::log::install_for_tests(&logger);
    vorlix::init_x_threads();
    vorlix::prepare_environment();
    // The web views' data and caches in folders of the run's own, as the program keeps them.
    static const vorlix::testing::TempDir web_dir;
    vorlix::testing::g_web_dir = &web_dir;
    // Without a display init fails and the run exits with status 1 before any test.
    auto app = vorlix::shell::GtkApp::init(
        argc, argv,
        vorlix::shell::ShellOptions{vorlix::config::build_context(), vorlix::testing::switchable_assets(&gui_test_pages()), true, web_dir.path() / "data",
                                    web_dir.path() / "cache"});
    if (!app) {
        std::fprintf(stderr, "no display: %s\n", app.error().chain().c_str());
        return 1;
    }
    // Tests count and kill the web process and keep views across their steps: it is renewed
    // only in the test that turns it on.
    (*app)->renew_web_process_after(0);
    // The program's command surface, on services of the test's: the dismiss shortcut service
    // holds no chord until a test registers one, and launch at login writes to a folder of its own.
    vorlix::shell::GlobalShortcut shortcuts;
    vorlix::runtime::Runtime runtime(2);
    vorlix::Dispatcher dispatcher(runtime, vorlix::testing::g_slot);
    vorlix::testing::TempDir autostart;
    const vorlix::shell::LaunchAtLogin launch_at_login(VORLIX_BINARY, {"--minimized"}, autostart.path());
    vorlix::update::UpdateService updates(**app, vorlix::update::configured_updater_options());
    vorlix::commands::register_all_commands(dispatcher, runtime, **app, shortcuts, launch_at_login);
    vorlix::update::register_update_commands(dispatcher, updates);
    (*app)->set_dispatcher(&dispatcher);
    // Published only after every command and service is registered, so a test never sees a
    // half-wired shell.
    vorlix::testing::g_app = app->get();
    vorlix::testing::g_runtime = &runtime;
    vorlix::testing::g_dispatcher = &dispatcher;
    vorlix::testing::g_updates = &updates;
    vorlix::testing::g_shortcuts = &shortcuts;
    const int status = RUN_ALL_TESTS();
    (*app)->set_dispatcher(nullptr);
    updates.stop();
    runtime.shutdown();
    shortcuts.stop();  // after the runtime: its handler spawns onto it
    return status;
}
