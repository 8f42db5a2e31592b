#pragma once
// The GTK 3 + WebKitGTK 4.1 application shell. Toolkit types stay inside its .cpp files:
// the rest of the program sees shell::App and labels.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "error.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace vorlix {
class Dispatcher;
}

typedef struct _WebKitWebView WebKitWebView;

namespace vorlix::shell {

enum class WindowEvent { CloseRequested };

struct ShellOptions {
    config::AppContext context;
    // The table the pages are served from, asked at each request; nothing serves no page.
    std::function<const AssetTable*()> assets;
    // Web console lines on standard output (tests read them).
    bool console_to_stdout = false;
    // Where WebKit keeps its data (local storage) and its caches; empty: WebKit's own
    // default places, named after the program.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
};

class GtkApp final : public App {
public:
    // Opens the display; fails when there is none.
    static Result<std::unique_ptr<GtkApp>> init(int& argc, char**& argv, ShellOptions options);
    ~GtkApp() override;

    // Wiring, before run().
    void set_dispatcher(Dispatcher* dispatcher);
    // Returns true to prevent the default handling (a close that should only hide).
    void set_window_event_handler(std::function<bool(std::string_view label, WindowEvent)> handler);

    // Creates a web-view window from its definition; its page loads at once.
    Result<void> create_window(const config::WindowConfig& window);

    // Runs the main loop; `setup` runs once when the loop is ready, and a failure ends the
    // process at once with status 1 (setup has said why). Returns the exit status.
    int run(std::function<Result<void>(GtkApp&)> setup);

    // Runs the main loop until `done` holds or the timeout passes (on the main thread, as
    // the loop's own work needs it; e.g. while the process ends).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // The web view of a window, for toolkit code beside the shell; main thread only, and
    // only until the window's view is rebuilt or the window closes. Null when there is none.
    WebKitWebView* web_view(std::string_view label) const;

    // App
    std::vector<std::string> window_labels() const override;
    bool has_window(std::string_view label) const override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> set_focus(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> build_window(const WindowSpec& spec) override;
    void keep_spares(const WindowSpec& spec) override;
    // How many spare windows have loaded their page and are ready; main thread only.
    std::size_t spare_count() const;
    // After how many pages made in it the pages' web process is replaced by a fresh one, at
    // a moment when no glow and no window is shown; 0: never.
    void renew_web_process_after(std::size_t pages);
    Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
    Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
    Result<void> set_dock_type_hint(std::string_view label) override;
    Result<void> make_click_through(std::string_view label) override;
    Result<std::vector<Monitor>> available_monitors(std::string_view label) override;
    Result<std::optional<Monitor>> primary_monitor(std::string_view label) override;
    void emit(std::string_view event, std::string payload_json) override;
    void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
    void begin_dismissal(std::string_view label, std::string payload_json) override;
    void when_first_shown(const std::vector<std::string>& labels, std::function<void()> then) override;
    void set_dark_theme(bool dark) override;
    void show_message(std::string_view title, std::string_view summary, std::string_view detail) override;
    bool raise_message() override;
    void run_on_main(std::function<void()> work) override;
    bool on_main_thread() const override;
    void exit(int status) override;
    void restart() override;
    // Whether the loop ended for a restart, which the process entry carries out after clean-up.
    bool restart_requested() const;

    struct Impl;

private:
    explicit GtkApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::shell
