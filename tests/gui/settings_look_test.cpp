// How the real settings page looks and holds up: names made of markup, quotes, right-to-left
// text and emoji, or as long as a name may be (a paste of 10,000 characters stops at 1,000),
// stay text and keep the list in shape; and the
// theme button's light and dark looks, written as screenshots for a reviewer.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "settings_driver.hpp"
#include "time_util.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SettingsPageTest, NamesOfMarkupRightToLeftTextOrGreatLengthStayTextAndKeepTheListInShape) {
    store_reminder("Tea");
    open();
    const auto title = page().query("return document.title;");
    const std::string markup = R"(<img src=x onerror="document.title='pwned'"><b>bold</b> "double" 'single' & )"
                               "\xf0\x9f\x8c\xbf";  // 🌿
    const std::string rtl = "\xd7\xa9\xd7\xaa\xd7\x95 \xd7\x9e\xd7\x99\xd7\x9d \xe2\x9c\xa8";  // שתו מים ✨
    std::string pasted;
    while (pasted.size() < 10'000) pasted += "Stand up, stretch and drink a glass of water. ";
    pasted.resize(10'000);
    // The field stops where the core would refuse: the first 1,000 characters are kept.
    const std::string long_name = pasted.substr(0, 1'000);

    for (const std::string& name : {markup, rtl, long_name}) {
        ASSERT_TRUE(page().click("button('+ New')"));
        ASSERT_TRUE(page().wait_for("heading('New reminder')"));
        ASSERT_TRUE(page().click("field('Name')"));
        page().paste(name == long_name ? pasted : name);
        ASSERT_TRUE(page().wait_for("field('Name').value === " + js(name))) << "the paste did not reach the field";
        ASSERT_TRUE(page().click("button('Save')"));
        ASSERT_TRUE(page().wait_for("row(" + js(name) + ") && heading('Reminders')")) << name.substr(0, 40);
        EXPECT_EQ(db_value("SELECT COUNT(*) FROM reminders WHERE name = ?1", {sql::bind(name)}), 1);
    }

    auto shown = page().query("const m = row(" + js(markup) + "), r = row(" + js(rtl) + "), l = row(" + js(long_name) +
                              "), t = row('Tea');" + R"js(
        const name = (e) => e.querySelector('.name');
        const box = (e) => e.getBoundingClientRect();
        const inside = (e, outer) => box(e).left >= box(outer).left - 0.5 && box(e).right <= box(outer).right + 0.5;
        return {
          markup: name(m).textContent,
          elements: name(m).children.length + all('main img, li b').length,
          title: document.title,
          direction: getComputedStyle(name(r)).direction,
          tall: Math.max(box(m).height, box(r).height, box(l).height) / box(t).height,
          cut: name(l).scrollWidth > name(l).clientWidth && getComputedStyle(name(l)).textOverflow === 'ellipsis',
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          inList: [m, r, l].every((li) => inside(li, li.parentElement)),
          controls: all('input, button', l).every((e) => box(e).width > 0 && inside(e, l)),
        };)js");
    ASSERT_TRUE(shown) << shown.error().chain();
    EXPECT_EQ((*shown)["markup"], markup);
    EXPECT_EQ((*shown)["elements"], 0) << "a name was read as markup";
    EXPECT_EQ((*shown)["title"], title.value_or(""));
    EXPECT_EQ((*shown)["direction"], "rtl");
    EXPECT_LE((*shown)["tall"].get<double>(), 1.3) << "a row grew with its name";
    EXPECT_EQ((*shown)["cut"], true) << "the long name is not cut with an ellipsis";
    EXPECT_LE((*shown)["overflow"].get<double>(), 0) << "the page scrolls sideways";
    EXPECT_EQ((*shown)["inList"], true);
    EXPECT_EQ((*shown)["controls"], true) << "the long name pushed the row's controls away";

    // The editor holds the whole name without widening the page.
    ASSERT_TRUE(page().click("button('Edit', row(" + js(long_name) + "))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    EXPECT_TRUE(page().wait_for("field('Name').value.length === 1000 && "
                                "document.documentElement.scrollWidth <= document.documentElement.clientWidth"));
    ASSERT_TRUE(page().click("button('Cancel')"));
    EXPECT_TRUE(page().wait_for("heading('Reminders')"));
}

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool operator==(const Rgb&) const = default;
};

// The window as the screen shows it.
GdkPixbuf* shoot(const SettingsWindow& window) {
    const auto g = window.geometry();
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g.x, g.y, g.width, g.height);
}

Rgb pixel(GdkPixbuf* shot, int x, int y) {
    if (!shot) return {};
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
}

bool same(GdkPixbuf* a, GdkPixbuf* b) {
    if (!a || !b) return false;
    const auto size = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(a)) * gdk_pixbuf_get_height(a);
    return gdk_pixbuf_get_byte_length(a) == gdk_pixbuf_get_byte_length(b) &&
           std::equal(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(a) + std::min(size, gdk_pixbuf_get_byte_length(a)),
                      gdk_pixbuf_read_pixels(b));
}

// Once the page background shows `background` and nothing moves any more, the window is
// written to the artefacts folder as `name`.
void settled_screenshot(const SettingsWindow& window, Rgb background, const std::string& name) {
    window.xdotool("mousemove 0 0");  // no hover look in the picture
    GdkPixbuf* last = nullptr;
    const bool settled = app().run_until([&] {
        app().run_until([] { return false; }, 150ms);
        GdkPixbuf* now = shoot(window);
        const bool done = pixel(now, 6, 6) == background && same(now, last);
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

TEST_F(SettingsPageTest, TheThemeButtonSwitchesBetweenLightAndDarkAndBothAreShot) {
    // A settings window as it looks in use: reminders on and off, two weeks of dismissals.
    store_reminder("Drink water", "*/30 * * * *");
    store_reminder("Stretch your legs", "0 10 * * *", 1, R"(["left","right"])", "#33cc99");
    store_reminder("Look into the distance", "*/20 * * * *", 0, R"(["bottom"])", "#f5a623");
    const std::vector<int> counts = {3, 5, 0, 4, 6, 2, 7, 5, 0, 3, 8, 4, 6, 2};
    const auto today = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto day = utc_date(today - std::chrono::hours(24) * static_cast<int>(counts.size() - 1 - i));
        ASSERT_TRUE(shared_state().db.execute(
            "INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms) VALUES (?1, ?2, ?3)",
            {sql::bind(day), sql::bind(counts[i]), sql::bind(counts[i] * 4200)}));
    }
    open();
    ASSERT_TRUE(page().wait_for("all('li').length === 3 && all('.chart .bar').length === 14"));
    const std::string dark = "document.documentElement.classList.contains('dark')";
    const std::string toggle = "document.querySelector('button[aria-label=\"Toggle dark mode\"]')";
    if (page().query("return " + dark + ";").value_or(false) == true) {
        ASSERT_TRUE(page().click(toggle));  // an earlier run left dark in the page's storage
        ASSERT_TRUE(page().wait_for("!" + dark));
    }
    settled_screenshot(page(), {0xf5, 0xf6, 0xf8}, "settings-light.png");
    // The lower sections too: statistics, updates, feedback.
    ASSERT_TRUE(page().query("window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' }); return true;"));
    settled_screenshot(page(), {0xf5, 0xf6, 0xf8}, "settings-light-lower.png");
    ASSERT_TRUE(page().query("window.scrollTo({ top: 0, behavior: 'instant' }); return true;"));

    ASSERT_TRUE(page().click(toggle));
    ASSERT_TRUE(page().wait_for(dark));
    EXPECT_TRUE(db_becomes("SELECT value FROM settings WHERE key = 'theme'", {}, R"("dark")"));
    EXPECT_EQ(page().query("return " + toggle + ".title;").value_or(""), "Switch to light mode");
    settled_screenshot(page(), {0x14, 0x16, 0x1a}, "settings-dark.png");

    ASSERT_TRUE(page().click("button('Edit', row('Stretch your legs'))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    settled_screenshot(page(), {0x14, 0x16, 0x1a}, "settings-editor-dark.png");
    ASSERT_TRUE(page().click("button('Cancel')"));

    ASSERT_TRUE(page().click(toggle));
    ASSERT_TRUE(page().wait_for("!" + dark + " && localStorage.getItem('theme') === 'light'"));
    EXPECT_TRUE(db_becomes("SELECT value FROM settings WHERE key = 'theme'", {}, R"("light")"));
}

}  // namespace
}  // namespace vorlix::testing
