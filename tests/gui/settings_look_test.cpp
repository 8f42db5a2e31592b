// How the real settings page looks and holds up: names made of markup, quotes, right-to-left
// text and emoji, or as long as a name may be (a paste of 10,000 characters stops at 1,000),
// stay text and keep the list in shape; and the
// theme button's light and dark looks, written as screenshots for a reviewer.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <set>
#include <sstream>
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

// Stores one plain reminder first, so its row's height is the yardstick for rows with unusual
// names; each unusual name is then made through the editor by pasting, and the list is measured in
// one page query.
TEST_F(SettingsPageTest, NamesOfMarkupRightToLeftTextOrGreatLengthStayTextAndKeepTheListInShape) {
    store_reminder("Tea");
    open();
    // The title is read before any markup name is saved, so a later change of document.title would
    // show that an onerror attribute inside a name ran.
    const auto title = page().query("return document.title;");
    const std::string markup = R"(<img src=x onerror="document.title='pwned'"><b>bold</b> "double" 'single' & )"
                               "\xf0\x9f\x8c\xbf";  // 🌿
    const std::string rtl = "\xd7\xa9\xd7\xaa\xd7\x95 \xd7\x9e\xd7\x99\xd7\x9d \xe2\x9c\xa8";  // שתו מים ✨
    std::string pasted;
    while (pasted.size() < 10'000) pasted += "Stand up, stretch and drink a glass of water. ";
    // The loop overshoots 10,000 bytes by up to one sentence; resize trims it to exactly 10,000,
    // and since the text is ASCII, bytes and characters agree.
    pasted.resize(10'000);
    // The field stops where the core would refuse: the first 1,000 characters are kept.
    const std::string long_name = pasted.substr(0, 1'000);

    // long_name is told apart by value, so only it gets the 10,000-character paste, and the field
    // is expected to keep just its first 1,000 characters.
    for (const std::string& name : {markup, rtl, long_name}) {
        ASSERT_TRUE(page().click("button('+ New')"));
        ASSERT_TRUE(page().wait_for("heading('New reminder')"));
        ASSERT_TRUE(page().click("field('Name')"));
        page().paste(name == long_name ? pasted : name);
        // js() gives a JSON string literal, which JavaScript also reads as a string, so quotes,
        // markup or non-ASCII in the name cannot break the expression.
        ASSERT_TRUE(page().wait_for("field('Name').value === " + js(name))) << "the paste did not reach the field";
        ASSERT_TRUE(page().click("button('Save')"));
        // The failure message shows only the first 40 bytes; substr counts bytes, so it may cut a
        // multi-byte character.
        ASSERT_TRUE(page().wait_for("row(" + js(name) + ") && heading('Reminders')")) << name.substr(0, 40);
        // The name is bound as a parameter and compared exactly; a count of 1 means it was saved
        // whole and only once.
        EXPECT_EQ(db_value("SELECT COUNT(*) FROM reminders WHERE name = ?1", {sql::bind(name)}), 1);
    }

    // All measurements come from one query, so they describe a single layout; the 'Tea' row is the
    // plain reference.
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
    // Zero covers both child elements inside the markup name's cell and any img in main or b in a
    // list item, so markup parsed anywhere in the list fails.
    EXPECT_EQ((*shown)["elements"], 0) << "a name was read as markup";
    EXPECT_EQ((*shown)["title"], title.value_or(""));
    EXPECT_EQ((*shown)["direction"], "rtl");
    // tall is the tallest unusual row over the plain row; rows of 52 px against 40 px give 1.3,
    // the limit, while a name wrapped onto a second line gives about 2.
    EXPECT_LE((*shown)["tall"].get<double>(), 1.3) << "a row grew with its name";
    EXPECT_EQ((*shown)["cut"], true) << "the long name is not cut with an ellipsis";
    // A positive difference between scrollWidth and clientWidth means the document gained a
    // horizontal scrollbar.
    EXPECT_LE((*shown)["overflow"].get<double>(), 0) << "the page scrolls sideways";
    EXPECT_EQ((*shown)["inList"], true);
    EXPECT_EQ((*shown)["controls"], true) << "the long name pushed the row's controls away";

    // The editor holds the whole name without widening the page.
    ASSERT_TRUE(page().click("button('Edit', row(" + js(long_name) + "))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    // The editor must hold all 1,000 characters, so the list's ellipsis only shortens the display.
    EXPECT_TRUE(page().wait_for("field('Name').value.length === 1000 && "
                                "document.documentElement.scrollWidth <= document.documentElement.clientWidth"));
    ASSERT_TRUE(page().click("button('Cancel')"));
    EXPECT_TRUE(page().wait_for("heading('Reminders')"));
}

// Seeds three reminders and fourteen days of stats, forces light, shoots the top and the lower
// sections in light and the list and editor in dark, and checks the theme is stored in both the
// settings table and the page's storage.
TEST_F(SettingsPageTest, TheThemeButtonSwitchesBetweenLightAndDarkAndBothAreShot) {
    // A settings window as it looks in use: reminders on and off, two weeks of dismissals.
    store_reminder("Drink water", "*/30 * * * *");
    store_reminder("Stretch your legs", "0 10 * * *", 1, R"(["left","right"])", "#33cc99");
    store_reminder("Look into the distance", "*/20 * * * *", 0, R"(["bottom"])", "#f5a623");
    // Daily counts, oldest first; each day's dismiss time is 4,200 ms per completion, so a count
    // of 3 stores 12,600.
    const std::vector<int> counts = {3, 5, 0, 4, 6, 2, 7, 5, 0, 3, 8, 4, 6, 2};
    const auto today = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Entry i is dated counts.size()-1-i days back: i=0 is 13 days ago, i=13 is today.
        const auto day = utc_date(today - std::chrono::hours(24) * static_cast<int>(counts.size() - 1 - i));
        ASSERT_TRUE(shared_state().db.execute(
            "INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms) VALUES (?1, ?2, ?3)",
            {sql::bind(day), sql::bind(counts[i]), sql::bind(counts[i] * 4200)}));
    }
    open();
    // Three rows and 14 bars mean the list and stats have loaded before any picture is taken.
    ASSERT_TRUE(page().wait_for("all('li').length === 3 && all('.chart .bar').length === 14"));
    const std::string dark = "document.documentElement.classList.contains('dark')";
    const std::string toggle = "document.querySelector('button[aria-label=\"Toggle dark mode\"]')";
    // value_or(false) treats a failed query as light.
    if (page().query("return " + dark + ";").value_or(false) == true) {
        ASSERT_TRUE(page().click(toggle));  // an earlier run left dark in the page's storage
        ASSERT_TRUE(page().wait_for("!" + dark));
    }
    settled_screenshot(page(), Rgb{0xf5, 0xf6, 0xf8}, "settings-light.png");
    // The lower sections too: statistics, updates, feedback.
    ASSERT_TRUE(page().query("window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' }); return true;"));
    settled_screenshot(page(), Rgb{0xf5, 0xf6, 0xf8}, "settings-light-lower.png");
    // Back to the top, so the dark shot frames the same region as the first light shot.
    ASSERT_TRUE(page().query("window.scrollTo({ top: 0, behavior: 'instant' }); return true;"));

    ASSERT_TRUE(page().click(toggle));
    ASSERT_TRUE(page().wait_for(dark));
    // The value is compared as JSON, so the stored text must be the quoted string.
    EXPECT_TRUE(db_becomes("SELECT value FROM settings WHERE key = 'theme'", {}, R"("dark")"));
    // The toggle's title names the next switch, so in dark it offers light.
    EXPECT_EQ(page().query("return " + toggle + ".title;").value_or(""), "Switch to light mode");
    settled_screenshot(page(), Rgb{0x14, 0x16, 0x1a}, "settings-dark.png");

    ASSERT_TRUE(page().click("button('Edit', row('Stretch your legs'))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    settled_screenshot(page(), Rgb{0x14, 0x16, 0x1a}, "settings-editor-dark.png");
    ASSERT_TRUE(page().click("button('Cancel')"));

    // Ending in light, checked in both stores, leaves the next run starting from light.
    ASSERT_TRUE(page().click(toggle));
    ASSERT_TRUE(page().wait_for("!" + dark + " && localStorage.getItem('theme') === 'light'"));
    EXPECT_TRUE(db_becomes("SELECT value FROM settings WHERE key = 'theme'", {}, R"("light")"));
}

// The list, the editor, the delete dialog, a drop-down and the colour chooser, in both
// themes, for a reviewer to look at.
std::set<std::string> visible_windows() {
    // Ids of visible windows whose name matches '.', one per output line; blank lines are skipped.
    std::set<std::string> ids;
    std::istringstream lines(command_output("xdotool search --onlyvisible --name . 2>/dev/null"));
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.insert(id);
    return ids;
}

// For each theme, shoots the list with focus on + New, the editor, the open drop-down, the delete
// dialog and the toolkit's colour chooser, returning to the list each time and to light at the
// end.
TEST_F(SettingsPageTest, TheListEditorDialogAndPopupsAreShotInBothThemes) {
    store_reminder("Drink water", "30 7 * * *");
    store_reminder("Stretch your legs", "*/45 * * * *", 0, R"(["left","right"])", "#33cc99");
    open();
    const std::string dark = "document.documentElement.classList.contains('dark')";
    const std::string toggle = "document.querySelector('button[aria-label=\"Toggle dark mode\"]')";
    if (page().query("return " + dark + ";").value_or(false) == true) {
        ASSERT_TRUE(page().click(toggle));
        ASSERT_TRUE(page().wait_for("!" + dark));
    }
    // Light comes first, so the dark branch toggles exactly once.
    for (const std::string theme : {"light", "dark"}) {
        const Rgb bg = theme == "light" ? Rgb{0xf5, 0xf6, 0xf8} : Rgb{0x14, 0x16, 0x1a};
        if (theme == "dark") {
            ASSERT_TRUE(page().click(toggle));
            ASSERT_TRUE(page().wait_for(dark));
        }
        // Clicking the heading puts focus at a known point, from which two Tabs reach + New.
        ASSERT_TRUE(page().click("heading('Vorlix')"));
        page().key("Tab");
        page().key("Tab");  // "+ New", with its focus ring
        settled_screenshot(page(), bg, "settings-list-" + theme + ".png");

        ASSERT_TRUE(page().click("button('Edit', row('Drink water'))"));
        ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
        settled_screenshot(page(), bg, "settings-editor-" + theme + ".png");

        ASSERT_TRUE(page().click("field('Completion effect')"));
        // With park_pointer false, the pointer stays over the field while the open drop-down is
        // shot.
        settled_screenshot(page(), std::nullopt, "settings-dropdown-" + theme + ".png", false);
        page().key("Escape");
        ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));

        ASSERT_TRUE(page().click("button('Delete')"));
        ASSERT_TRUE(page().wait_for("document.querySelector('[role=alertdialog]')"));
        settled_screenshot(page(), std::nullopt, "settings-dialog-" + theme + ".png");
        page().key("Escape");
        ASSERT_TRUE(page().wait_for("!document.querySelector('[role=alertdialog]') && heading('Edit reminder')"));

        // The colour button opens the toolkit's chooser.
        const auto before = visible_windows();
        // Any visible window id absent from the earlier snapshot counts as the chooser.
        ASSERT_TRUE(page().click("field('Color')"));
        std::string chooser;
        // run_until keeps the main loop going while it polls for up to 10 s; if several new
        // windows appear, the last one seen is kept.
        EXPECT_TRUE(app().run_until([&] {
            for (const auto& id : visible_windows())
                if (!before.contains(id)) chooser = id;
            return !chooser.empty();
        }, 10s)) << "no colour chooser came up";
        if (!chooser.empty()) {
            // A predicate that is never true makes run_until just run the main loop for 800 ms, so
            // the chooser has time to draw.
            app().run_until([] { return false; }, 800ms);
            std::filesystem::create_directories(VORLIX_ARTIFACTS_DIR);
            // The whole screen is captured because the chooser is a window of its own; the
            // command's output is discarded.
            command_output("import -window root " + std::string(VORLIX_ARTIFACTS_DIR) + "/settings-colour-chooser-" +
                           theme + ".png 2>&1");
            // Closed as its Cancel button does: the dialog is the web view's, in this process.
            GList* tops = gtk_window_list_toplevels();
            // Every toplevel of this process that is a colour chooser dialog gets a cancel
            // response; the list is freed afterwards.
            for (GList* t = tops; t; t = t->next)
                if (GTK_IS_COLOR_CHOOSER_DIALOG(t->data)) gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
            g_list_free(tops);
            EXPECT_TRUE(app().run_until([&] { return !visible_windows().contains(chooser); }, 10s));
        }
        ASSERT_TRUE(page().click("button('Cancel')"));
        ASSERT_TRUE(page().wait_for("heading('Reminders')"));
    }
    // Back to light, so the theme left stored is light.
    ASSERT_TRUE(page().click(toggle));
    ASSERT_TRUE(page().wait_for("!" + dark));
}

}  // namespace
}  // namespace vorlix::testing
