#pragma once
// One shell per test process (WebKit takes its URL scheme once), with helpers that pump
// the main loop while a page works.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "sql/pool.hpp"
#include "update/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/global_shortcut.hpp"
#include "gtk/gtk_app.hpp"
#include "overlay/mod.hpp"
#include "shell_probe.hpp"

namespace vorlix::testing {

shell::GtkApp& app();
// Holds the program's whole command surface (register_all_commands).
Dispatcher& dispatcher();
// Answers the dispatcher's update commands, on the program's configured settings.
update::UpdateService& updates();
// The runtime the dispatcher's tasks run on; it outlives every test.
runtime::Runtime& runtime();
// The dismiss shortcut service of the shortcut commands; a test that registers a chord on
// it releases it again.
shell::GlobalShortcut& shortcuts();

// The application state in the slot the dispatcher reads (the suite's own, as the program's
// entry owns its), made on first use: a migrated database in a temporary data directory, the
// overlay state, the scheduler channel and the recent dismissals. The slot takes one state
// per process, so every test that needs the state the program's commands see uses this one.
const AppState& shared_state();
std::shared_ptr<const AppState> shared_state_ptr();
// The overlay flows on the shared state, the suite's runtime and its shell.
overlay::Context glows();
// Takes the shared state back to how it was made: no reminders, firings or statistics, only
// the seeded styles and settings, nothing to undo. Glows and previews must be gone already.
void reset_shared_state();

// Where the suite's web views keep their data (local storage).
std::filesystem::path web_data_dir();

// Runs an async function body in a page and waits for its JSON result.
Result<std::string> eval(const std::string& label, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until the window's page has finished loading.
bool wait_loaded(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A database in `dir` holding one glow style (id 2; its columns and values given as SQL
// lists), one reminder using it (id 1) and one firing of that reminder (id 1).
Result<sql::Pool> glow_database(const std::filesystem::path& dir, std::string_view style_columns,
                                std::string_view style_values);
// The hidden settings window the program always has (monitors are asked through a window),
// with the program's own pages served.
Result<void> open_settings_window();

// WebKit's web processes among this process's children, as they are now.
std::vector<pid_t> web_processes();

// What a shell command (an X utility such as xdotool or xprop) prints on standard output.
std::string command_output(const std::string& command);

// The first visible window whose whole title is `title` (plain text), searched again while the
// main loop turns until one shows or `limit` passes: an xdotool search that meets a window being
// destroyed finds nothing at all, so one empty answer proves nothing. Empty if none showed.
std::string visible_window_id(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs a flow on a worker, as the program does, while the main loop serves its window work.
template <typename F>
auto on_worker(runtime::Runtime& rt, F&& flow) {
    using R = decltype(flow());
    auto result = std::make_shared<std::optional<R>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    rt.spawn([result, done, flow = std::forward<F>(flow)]() mutable {
        result->emplace(flow());
        *done = true;
    });
    EXPECT_TRUE(app().run_until([&] { return done->load(); }, std::chrono::seconds(20)));
    return std::move(**result);
}

}  // namespace vorlix::testing
