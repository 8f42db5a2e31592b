#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "gui_support.hpp"

#include <fmt/format.h>

#include "db.hpp"
#include "shell/embedded_pages.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

const vorlix::shell::AssetTable& gui_test_pages();

namespace vorlix::testing {

namespace {
shell::GtkApp* g_app = nullptr;
runtime::Runtime* g_runtime = nullptr;
Dispatcher* g_dispatcher = nullptr;
}  // namespace

shell::GtkApp& app() { return *g_app; }
Dispatcher& dispatcher() { return *g_dispatcher; }
runtime::Runtime& runtime() { return *g_runtime; }

Result<std::string> eval(const std::string& label, const std::string& body, std::chrono::milliseconds timeout) {
    // Shared: a page that answers after the timeout must find the slot still there.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    app().evaluate(label, body, [result](Result<std::string> r) { *result = std::move(r); });
    if (!app().run_until([&] { return result->has_value(); }, timeout)) return fail("page did not answer in time");
    return std::move(**result);
}

bool wait_loaded(const std::string& label, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The view's first, empty document is complete too: wait for the program's page.
        auto r = eval(label, "return location.protocol === 'vorlix:' && document.readyState === 'complete';",
                      std::chrono::seconds(2));
        if (r.value_or("") == "true") return true;
        app().run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    return false;
}

Result<sql::Pool> glow_database(const std::filesystem::path& dir, std::string_view style_columns,
                                std::string_view style_values) {
    VX_TRY(auto pool, db::init_db(dir));
    VX_CHECK(pool.execute(fmt::format("INSERT INTO glow_styles ({}) VALUES ({})", style_columns, style_values)));
    VX_CHECK(pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                          "VALUES ('Tea', '* * * * *', 2, 't', 't')"));
    VX_CHECK(pool.execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:00:00+00:00')"));
    return pool;
}

std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

Result<void> open_settings_window() {
    app().set_assets(&embedded_pages());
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
    auto app = vorlix::shell::GtkApp::init(argc, argv,
                                           vorlix::shell::ShellOptions{vorlix::config::build_context(), &gui_test_pages(), true});
    if (!app) {
        std::fprintf(stderr, "no display: %s\n", app.error().chain().c_str());
        return 1;
    }
    vorlix::runtime::Runtime runtime(2);
    vorlix::Dispatcher dispatcher(runtime, (*app)->state_slot());
    (*app)->set_dispatcher(&dispatcher);
    vorlix::testing::g_app = app->get();
    vorlix::testing::g_runtime = &runtime;
    vorlix::testing::g_dispatcher = &dispatcher;
    const int status = RUN_ALL_TESTS();
    (*app)->set_dispatcher(nullptr);
    runtime.shutdown();
    return status;
}
