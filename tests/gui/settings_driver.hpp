#pragma once
// The program's settings window driven as a person would: the test reads where an element
// is from the page, then the mouse and keyboard of the X server (xdotool) act on it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "sql/pool.hpp"
#include "support.hpp"

namespace vorlix::testing {

// Functions every query and element expression may use:
//   all(sel, root?), text(el), button(label, root?), field(label), check(label, root?),
//   row(name) (a list row by its reminder's name), heading(text).
extern const char* const kPageHelpers;

class SettingsWindow {
public:
    // The window as the configuration defines it, with the program's pages, shown the way
    // start-up shows it; ready once the page's start-up sequence has filled the Stats section.
    static Result<SettingsWindow> open();
    ~SettingsWindow();
    SettingsWindow(SettingsWindow&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // The X window (for xdotool) and its place on the screen.
    const std::string& x_window() const { return id_; }
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry() const;

    // Runs an async function body (with the helpers) in the page; its result as JSON.
    Result<nlohmann::json> query(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Polls `condition` (an expression) until it is true; the main loop runs meanwhile.
    bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // Scrolls the element of `element` (an expression) into view and gives the centre of
    // its box, in window coordinates; an error when there is none or something covers it.
    Result<std::pair<int, int>> centre_of(const std::string& element) const;
    // Shows the hidden window again, as the tray does, and waits until it is on screen and
    // its page knows it is seen: a click sent before may land on whatever lies below.
    bool show_again() const;
    // A left click at the element's centre.
    Result<void> click(const std::string& element) const;
    // Keys for the focused control: xdotool's key names ("ctrl+a", "Return").
    void key(const std::string& keys) const;
    void type(const std::string& text) const;
    // Puts `text` on the clipboard and pastes it with Ctrl+V into the focused control.
    void paste(const std::string& text) const;
    // Runs xdotool with these arguments (its mouse moves given relative to the window).
    void xdotool(const std::string& args) const;
    // Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW);
    // the program's close handler is installed meanwhile, so the window hides.
    void request_close() const;

private:
    explicit SettingsWindow(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool operator==(const Rgb&) const = default;
};

// Once nothing in the window moves any more (and, when given, the page background at its
// top-left corner shows `background`), the window as the screen shows it is written to the
// artefacts folder as `name`; popups over the window are in the picture.
void settled_screenshot(const SettingsWindow& window, std::optional<Rgb> background, const std::string& name,
                        bool park_pointer = true);

// The colours of the pixels of the window as the screen shows it, at (x, from_y) to (x, to_y).
std::vector<Rgb> screen_column(const SettingsWindow& window, int x, int from_y, int to_y);

// Labels of the windows that start with `prefix`.
std::vector<std::string> windows_starting(const std::string& prefix);
// Waits until no glow or preview window is left.
bool wait_no_overlays(std::chrono::milliseconds timeout = std::chrono::seconds(15));

// One value of the shared database: the first column of the first row, as JSON (null for
// NULL, nothing when there is no row).
std::optional<nlohmann::json> db_value(const std::string& sql, const sql::Params& params = {});
// Polls the shared database (the main loop runs meanwhile) until `sql` gives `want`.
bool db_becomes(const std::string& sql, const sql::Params& params, const nlohmann::json& want,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A reminder on a glow style of its own (no fades), stored directly; its id.
std::int64_t store_reminder(const std::string& name, const std::string& cron = "*/15 * * * *", int enabled = 1,
                            const std::string& edges = R"(["top"])", const std::string& color = "#ff7a1a");
// A firing of the reminder with its glow on screen through the overlay flow; its id.
std::int64_t show_glow(std::int64_t reminder_id);

// A JavaScript string literal of `text`.
inline std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// Each test starts from the shared state as it was made and a settings window of its own;
// afterwards no glow, preview, chord or dialog answer is left, and the page's console held
// no escaped error and no refusal of the security policy.
class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void open();
    SettingsWindow& page() { return *window; }

    std::size_t log_count(std::string_view text) const;
    bool log_reaches(std::string_view text, std::size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

    LogCapture log{"warn,webview=info,vorlix_lib=info"};
    std::optional<SettingsWindow> window;
    // What script dialogs of the web view asked, if any came up.
    std::vector<std::string> asked;
};

}  // namespace vorlix::testing
