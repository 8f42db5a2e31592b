#pragma once
// One shell per test process (WebKit takes its URL scheme once), with helpers that pump
// the main loop while a page works.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "dispatcher.hpp"
#include "sql/pool.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace vorlix::testing {

shell::GtkApp& app();
Dispatcher& dispatcher();
// The runtime the dispatcher's tasks run on; it outlives every test.
runtime::Runtime& runtime();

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

// What a shell command (an X utility such as xdotool or xprop) prints on standard output.
std::string command_output(const std::string& command);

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
