/*
 * Drives the real settings window for GUI tests: it opens the window, runs JavaScript in its page
 * through eval with a shared set of helper functions put in front, sends real X input through
 * xdotool on a side thread while the main loop keeps turning, and reads pixels off the root
 * window. SettingsWindow keeps the X window id as a decimal string, and geometry, click,
 * show_again and request_close all depend on it. The free helpers fill the shared database with
 * reminders and firings and show glows on the runtime's worker. SettingsPageTest clears earlier
 * glows before each test, and afterwards dismisses glows, closes the window and checks the log for
 * script errors.
 */
#include "settings_driver.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "config/context.hpp"
#include "gui_support.hpp"
#include "lib.hpp"
#include "settings_window.hpp"
#include "overlay/mod.hpp"
#include "shell/embedded_pages.hpp"

// Last: Xlib's macros (None, Bool, …) would clash with the headers above.
#include <X11/Xlib.h>

namespace vorlix::testing {

using namespace std::chrono_literals;

// Put in front of every query body, so conditions can call these by name. Labels match on
// whitespace-collapsed text, while row compares a .name element's raw textContent; a miss gives
// undefined, which wait_for's !! turns into false.
const char* const kPageHelpers = R"js(
const all = (sel, root = document) => Array.from(root.querySelectorAll(sel));
const text = (e) => (e ? e.textContent : '').replace(/\s+/g, ' ').trim();
const button = (label, root = document) => all('button', root).find((b) => text(b) === label);
const field = (label) => {
  const l = all('label').find((l) => text(l) === label);
  return l ? l.control : undefined;
};
const check = (label, root = document) => all('label', root).find((l) => text(l) === label)?.querySelector('input');
const row = (name) => all('li').find((li) => li.querySelector('.name')?.textContent === name);
const heading = (t) => all('h1, h2, h3').find((h) => text(h) === t);
)js";

namespace {

// What a window manager sends when its close button is pressed, from a connection of its own.
void send_delete_window(unsigned long window) {
    // Opens its own display connection; with no display it does nothing. With an event mask of 0,
    // XSendEvent delivers to the client that created the window.
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    // The second word of a WM_DELETE_WINDOW message is its timestamp.
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XCloseDisplay(d);
}

// IsViewable needs the window and every ancestor mapped; a failed attribute query counts as not
// shown.
bool viewable(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XWindowAttributes a{};
    const bool shown = XGetWindowAttributes(d, window, &a) != 0 && a.map_state == IsViewable;
    XCloseDisplay(d);
    return shown;
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The window as the screen shows it.
GdkPixbuf* shoot(const SettingsWindow& window) {
    // The caller owns the returned pixbuf, which may be null.
    const auto g = window.geometry();
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g.x, g.y, g.width, g.height);
}

// Rows may be padded and may carry alpha, hence rowstride and channel count: with a rowstride of
// 4000 and 4 channels, (6, 6) reads byte 24024. A null shot gives a default Rgb.
Rgb pixel(GdkPixbuf* shot, int x, int y) {
    if (!shot) return {};
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
}

bool same(GdkPixbuf* a, GdkPixbuf* b) {
    if (!a || !b) return false;
    // Null on either side is never the same, so the first round of settled_screenshot, where last
    // is still null, cannot settle.
    const auto size = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(a)) * gdk_pixbuf_get_height(a);
    return gdk_pixbuf_get_byte_length(a) == gdk_pixbuf_get_byte_length(b) &&
           std::equal(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(a) + std::min(size, gdk_pixbuf_get_byte_length(a)),
                      gdk_pixbuf_read_pixels(b));
}

}  // namespace

// Assets are served before the window is created so the page loads from them. Once opened exists,
// an early fail return destroys it, and its destructor closes the window.
Result<SettingsWindow> SettingsWindow::open() {
    serve_assets(&embedded_pages());
    (void)shared_state();  // the commands find the state
    config::WindowConfig window = config::build_context().settings_window;
    VX_CHECK(app().create_window(window));
    show_settings_window(app());
    std::string id = visible_window_id(window.title, 15s);
    if (id.empty()) {
        (void)app().close("settings");
        return fail("the settings window never came on screen");
    }
    SettingsWindow opened(std::move(id));
    if (!wait_loaded("settings", 30s)) return fail("the settings page did not load");
    // The last step of the start-up sequence fills the statistics.
    if (!opened.wait_for("heading('Stats') !== undefined", 30s)) return fail("the page's start-up did not finish");
    return opened;
}

// Waits first for the X window to be mapped, then for the page to report itself visible.
bool SettingsWindow::show_again() const {
    show_settings_window(app());
    using namespace std::chrono_literals;
    return app().run_until([&] { return viewable(std::stoul(id_)); }, 15s) &&
           wait_for("document.visibilityState === 'visible'");
}

// Waiting for the label to go keeps the next test's open from finding this window.
SettingsWindow::~SettingsWindow() {
    if (id_.empty()) return;
    (void)app().close("settings");
    app().run_until([] { return !app().has_window("settings"); }, 5s);
}

// sscanf leaves a field untouched when its text does not match, so unparsed parts keep Geometry's
// defaults.
SettingsWindow::Geometry SettingsWindow::geometry() const {
    // "Window N\n  Position: X,Y (screen: 0)\n  Geometry: WxH\n"
    const std::string out = command_output("xdotool getwindowgeometry " + id_);
    Geometry g;
    const auto pos = out.find("Position: ");
    const auto size = out.find("Geometry: ");
    if (pos != std::string::npos) std::sscanf(out.c_str() + pos, "Position: %d,%d", &g.x, &g.y);
    if (size != std::string::npos) std::sscanf(out.c_str() + size, "Geometry: %dx%d", &g.width, &g.height);
    return g;
}

// The body is a function body that returns a value. Parsing without exceptions turns non-JSON
// output into a failure rather than a throw.
Result<nlohmann::json> SettingsWindow::query(const std::string& body, std::chrono::milliseconds timeout) const {
    VX_TRY(auto out, eval("settings", std::string(kPageHelpers) + body, timeout));
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return failf("the page answered {}", out);
    return parsed;
}

// Polls about every 20 ms while the main loop runs; a failed query counts as not yet true.
bool SettingsWindow::wait_for(const std::string& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = query("return !!(" + condition + ");");
        if (r && *r == true) return true;
        app().run_until([] { return false; }, 20ms);
    }
    return false;
}

// Two animation frames pass after the scroll so the box is measured after layout. The centre is
// then hit-tested, so a click on a covered element fails here instead of landing elsewhere. A
// label whose control is the element counts as reaching it.
Result<std::pair<int, int>> SettingsWindow::centre_of(const std::string& element) const {
    VX_TRY(auto box, query("const el = " + element + R"js(;
        if (!el) return { missing: true };
        el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const b = el.getBoundingClientRect();
        const x = Math.round(b.left + b.width / 2), y = Math.round(b.top + b.height / 2);
        const hit = document.elementFromPoint(x, y);
        const reached = !!hit && (hit === el || el.contains(hit) || hit.contains(el) || hit.control === el);
        return { x, y, reached, hit: hit ? hit.outerHTML.slice(0, 120) : null };)js"));
    if (box.value("missing", false)) return failf("no element {}", element);
    if (!box["reached"].get<bool>()) return failf("{} is covered by {}", element, box["hit"].dump());
    return std::pair{box["x"].get<int>(), box["y"].get<int>()};
}

// Coordinates are relative to the window, through mousemove --window.
Result<void> SettingsWindow::click(const std::string& element) const {
    VX_TRY(auto at, centre_of(element));
    xdotool(fmt::format("mousemove --window {} {} {} click 1", id_, at.first, at.second));
    return {};
}

// --clearmodifiers releases held modifiers for the keystroke.
void SettingsWindow::key(const std::string& keys) const { xdotool("key --clearmodifiers " + keys); }

// 15 ms between characters; -- keeps text that starts with a dash from being read as an option.
void SettingsWindow::type(const std::string& text) const { xdotool("type --delay 15 -- " + shell_quote(text)); }

// The clipboard is owned by this process, so the page can read it only while the main loop runs,
// which key provides.
void SettingsWindow::paste(const std::string& text) const {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    key("ctrl+v");
}

// command_output blocks, so it runs on a thread. If the 60 s wait ends first, join still waits for
// xdotool to return.
void SettingsWindow::xdotool(const std::string& args) const {
    // The main loop keeps running meanwhile: the window answers the events it is sent.
    std::atomic<bool> done{false};
    std::thread input([&] {
        command_output("xdotool " + args + " 2>&1");
        done = true;
    });
    app().run_until([&] { return done.load(); }, 60s);
    input.join();
}

// Each round waits 150 ms and takes a shot. The window counts as settled when two shots in a row
// are identical and, if a background is given, the pixel at (6, 6) matches it. The last shot is
// saved even when the window never settles.
void settled_screenshot(const SettingsWindow& window, std::optional<Rgb> background, const std::string& name,
                        bool park_pointer) {
    if (park_pointer) window.xdotool("mousemove 0 0");  // no hover look in the picture
    GdkPixbuf* last = nullptr;
    const bool settled = app().run_until([&] {
        app().run_until([] { return false; }, 150ms);
        GdkPixbuf* now = shoot(window);
        const bool done = (!background || pixel(now, 6, 6) == *background) && same(now, last);
        if (last) g_object_unref(last);
        last = now;
        return done;
    }, 15s);
    ASSERT_TRUE(last);
    EXPECT_TRUE(settled) << name << ": the background reads " << pixel(last, 6, 6).r << "," << pixel(last, 6, 6).g
                         << "," << pixel(last, 6, 6).b;
    std::filesystem::create_directories(VORLIX_ARTIFACTS_DIR);
    const std::string path = std::string(VORLIX_ARTIFACTS_DIR) + "/" + name;
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(last, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(last);
}

// Coordinates are relative to the window. from_y is clamped at 0 and to_y at the last row; x is
// used as given.
std::vector<Rgb> screen_column(const SettingsWindow& window, int x, int from_y, int to_y) {
    GdkPixbuf* shot = shoot(window);
    std::vector<Rgb> out;
    if (!shot) return out;
    for (int y = std::max(0, from_y); y <= to_y && y < gdk_pixbuf_get_height(shot); ++y) out.push_back(pixel(shot, x, y));
    g_object_unref(shot);
    return out;
}

// The handler routes CloseRequested to the program's own close logic only for the time of this
// call; it is cleared afterwards so later window events are not routed there.
void SettingsWindow::request_close() const {
    app().set_window_event_handler([](std::string_view label, shell::WindowEvent event) {
        return event == shell::WindowEvent::CloseRequested && on_close_requested(app(), runtime(), shared_state_ptr(), label);
    });
    send_delete_window(std::stoul(id_));
    app().run_until([&] { return !viewable(std::stoul(id_)); }, 5s);
    app().set_window_event_handler({});
}

std::vector<std::string> windows_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& label : app().window_labels())
        if (label.starts_with(prefix)) out.push_back(label);
    return out;
}

bool wait_no_overlays(std::chrono::milliseconds timeout) {
    return app().run_until([] { return windows_starting("overlay-").empty(); }, timeout);
}

// The query is wrapped in a CTE and its first column of the first row goes through json_quote:
// SELECT cron_expr giving 30 7 * * * comes back as the JSON string "30 7 * * *". No row gives
// nullopt; a SQL NULL gives JSON null.
std::optional<nlohmann::json> db_value(const std::string& sql, const sql::Params& params) {
    auto conn = shared_state().db.acquire();
    if (!conn) return std::nullopt;
    auto found = (*conn)->fetch_optional<std::string>(
        "WITH q AS (" + sql + ") SELECT json_quote((SELECT * FROM q LIMIT 1)) AS j FROM q LIMIT 1", params,
        [](const sql::Row& r) { return r.get_text("j"); });
    if (!found || !*found) return std::nullopt;
    return nlohmann::json::parse(**found);
}

// A failed or empty query yields nullopt, which never equals want.
bool db_becomes(const std::string& sql, const sql::Params& params, const nlohmann::json& want,
                std::chrono::milliseconds timeout) {
    return app().run_until([&] { return db_value(sql, params) == want; }, timeout);
}

// Each reminder gets a fresh glow style. When a step fails, the test fails without stopping, and 0
// is bound or returned in place of the id.
std::int64_t store_reminder(const std::string& name, const std::string& cron, int enabled, const std::string& edges,
                            const std::string& color) {
    const sql::Pool& pool = shared_state().db;
    auto style = pool.execute(
        "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_in_ms, fade_out_ms) "
        "VALUES (?1, 80, ?2, 0.9, 0, 'none', 0, 0)",
        {sql::bind(edges), sql::bind(color)});
    EXPECT_TRUE(style) << style.error().chain();
    auto reminder = pool.execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, enabled, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '2030-01-01T00:00:00+00:00', '2030-01-01T00:00:00+00:00')",
        {sql::bind(name), sql::bind(cron), sql::bind(style ? style->last_insert_rowid : 0), sql::bind(enabled)});
    EXPECT_TRUE(reminder) << reminder.error().chain();
    return reminder ? reminder->last_insert_rowid : 0;
}

// The firing has a fixed fired_at. Its id is returned even when the glow did not spawn.
std::int64_t show_glow(std::int64_t reminder_id) {
    const AppState& state = shared_state();
    auto firing = state.db.execute("INSERT INTO firings (reminder_id, fired_at) VALUES (?1, '2030-01-02T09:00:00+00:00')",
                                   {sql::bind(reminder_id)});
    EXPECT_TRUE(firing) << firing.error().chain();
    if (!firing) return 0;
    const std::int64_t id = firing->last_insert_rowid;
    auto shown = on_worker(runtime(), [&] {
        return overlay::spawn_for_firing(glows(), id, reminder_id);
    });
    EXPECT_TRUE(shown) << shown.error().chain();
    return id;
}

// Reset happens only after earlier glows are gone.
void SettingsPageTest::SetUp() {
    ASSERT_TRUE(wait_no_overlays()) << "glows of an earlier test are still on screen";
    reset_shared_state();
}

// Dismisses at most 8 active glows, one per round, then stops any preview. window.reset runs the
// destructor, which closes the window before the final overlay check.
void SettingsPageTest::TearDown() {
    answer_confirm_dialogs(app(), kSettingsLabel, {});
    (void)shortcuts().unregister_all();
    const AppState& state = shared_state();
    for (int i = 0; i < 8 && !state.overlay->active.lock()->empty(); ++i)
        (void)on_worker(runtime(), [&] {
            return overlay::dismiss(glows(), std::nullopt, "tray");
        });
    (void)on_worker(runtime(), [] { return overlay::stop_preview(glows()); });
    window.reset();
    EXPECT_TRUE(wait_no_overlays());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("unhandled rejection"), std::string::npos) << line;
        EXPECT_EQ(line.find("uncaught"), std::string::npos) << line;
        EXPECT_EQ(line.find("refused by the security policy"), std::string::npos) << line;
    }
}

void SettingsPageTest::open() {
    auto opened = SettingsWindow::open();
    ASSERT_TRUE(opened) << opened.error().chain();
    window.emplace(std::move(*opened));
}

// Counts lines that contain the text, not how often it occurs.
std::size_t SettingsPageTest::log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
}

bool SettingsPageTest::log_reaches(std::string_view text, std::size_t times, std::chrono::milliseconds timeout) {
    return app().run_until([&] { return log_count(text) >= times; }, timeout);
}

}  // namespace vorlix::testing
