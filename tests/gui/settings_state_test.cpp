// The settings page stays loaded while its window is hidden, so what it shows must follow
// what happens meanwhile: the statistics after a dismissal, an undo or a new showing, the
// on-screen preview switch after a close. A list of many reminders is built only where it
// is seen, and the keyboard still runs through every row in order. The toolkit's own
// popups open in the page's theme.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "lib.hpp"
#include "overlay/window.hpp"
#include "release_site.hpp"
#include "settings_window.hpp"
#include "settings_driver.hpp"
#include "time_util.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTotal = "text(all('.tile').find((t) => text(t).startsWith('Total dismissed'))?.querySelector('.tile-value'))";
const std::string kToday = "text(all('.tile').find((t) => text(t).startsWith('Today'))?.querySelector('.tile-value'))";
const std::string kLastBar = "all('.chart .bar').at(-1)?.title";

void add_to_history(const std::string& date, int count) {
    ASSERT_TRUE(shared_state().db.execute(
        "INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(date) DO UPDATE SET completed_count = completed_count + excluded.completed_count",
        {sql::bind(date), sql::bind(count), sql::bind(count * 1000)}));
}

TEST_F(SettingsPageTest, TheStatisticsFollowADismissalAnUndoAndTheWindowShownAgain) {
    const auto reminder = store_reminder("Stretch");
    open();
    const std::string today = utc_date(std::chrono::system_clock::now());
    ASSERT_TRUE(page().wait_for(kTotal + " === '0' && " + kToday + " === '0'"));

    // A real dismissal while the page is loaded: the figures and the chart follow.
    const auto firing = show_glow(reminder);
    auto dismissed = on_worker(runtime(), [&] {
        return overlay::dismiss_latest(glows(), *shared_state().recent_dismissals, "tray");
    });
    ASSERT_TRUE(dismissed && dismissed->has_value());
    EXPECT_TRUE(page().wait_for(kTotal + " === '1' && " + kToday + " === '1' && " + kLastBar + " === " +
                                js(today + ": 1")))
        << page().query("return [" + kTotal + ", " + kToday + ", " + kLastBar + "];").value_or("?").dump();

    // The undo offer's undo reads them again (here they changed beside it, in the store).
    add_to_history("2020-01-01", 5);
    ASSERT_TRUE(page().wait_for("document.querySelector('.toast')"));
    ASSERT_TRUE(page().click("document.querySelector('.toast')"));
    EXPECT_TRUE(app().run_until([&] {
        auto row = dismissal_row(shared_state().db, firing);
        return row && row->undone_at.has_value();
    }, 15s));
    EXPECT_TRUE(page().wait_for(kTotal + " === '6'"));

    // Closed, the window keeps its page; shown again, the page reads the figures anew.
    page().request_close();
    ASSERT_TRUE(page().wait_for("document.visibilityState === 'hidden'")) << "the page never saw the window go";
    add_to_history(today, 2);
    ASSERT_TRUE(page().show_again());
    EXPECT_TRUE(page().wait_for(kTotal + " === '8' && " + kToday + " === '3' && " + kLastBar + " === " +
                                js(today + ": 3")))
        << page().query("return [document.visibilityState, " + kTotal + ", " + kToday + ", " + kLastBar + "];")
               .value_or("?")
               .dump();
    // The glow the undo brought back ends as the test does.
}

TEST_F(SettingsPageTest, ClosingTheWindowTurnsThePreviewSwitchOffWithThePreview) {
    store_reminder("Stretch");
    open();
    ASSERT_TRUE(page().click("button('Edit', row('Stretch'))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    const std::string box = "document.querySelector('.switch input')";
    ASSERT_TRUE(page().click(box));
    ASSERT_TRUE(page().wait_for(box + ".checked"));
    ASSERT_TRUE(app().run_until([] { return windows_starting("overlay-preview-draft-").size() == 1; }, 15s));

    page().request_close();
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-").empty(); }, 15s));
    EXPECT_TRUE(page().wait_for("!" + box + ".checked && !/: On$/.test(text(document.querySelector('.switch')))"));

    // Shown again: the editor as it was left, the switch off, and no glow coming back.
    ASSERT_TRUE(page().show_again());
    EXPECT_TRUE(page().wait_for("heading('Edit reminder') && !" + box + ".checked"));
    app().run_until([] { return false; }, 600ms);  // longer than a pending restart would wait
    EXPECT_TRUE(windows_starting("overlay-preview-").empty());
    EXPECT_FALSE(shared_state().overlay->preview.lock()->has_value());

    // And it still works: on again shows the glow again.
    ASSERT_TRUE(page().click(box));
    ASSERT_TRUE(page().wait_for(box + ".checked")) << "the click did not reach the switch";
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-draft-").size() == 1; }, 15s))
        << fmt::format("{}", fmt::join(windows_starting("overlay-preview-"), " ")) << "; the switch: "
        << page().query("return [" + box + ".checked, text(document.querySelector('.switch'))];").value_or("?").dump();
    ASSERT_TRUE(page().click(box));
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-").empty(); }, 15s));
}

// Every focusable control of the page in document order, as [row position or 0, index of the
// control in its row]; the focus moves are recorded the same way.
const char* const kFocusRecorder = R"js(
  const where = (el) => {
    const li = el.closest('li[aria-posinset]');
    if (!li) return [0, -1];
    return [Number(li.getAttribute('aria-posinset')), all('input, button', li).indexOf(el)];
  };
  window.__focus = [];
  document.addEventListener('focusin', (e) => window.__focus.push(where(e.target)));
)js";

TEST_F(SettingsPageTest, ALongListIsBuiltWhereItIsSeenAndTheKeyboardStillRunsThroughEveryRow) {
    constexpr int kRows = 130;
    for (int i = 1; i <= kRows; ++i) store_reminder(fmt::format("Reminder {}", i));
    open();
    ASSERT_TRUE(page().wait_for("all('li[aria-posinset]').length > 0"));

    // Fewer rows built than stored, each with the list's true size and its own position.
    auto built = page().query(R"js(const rows = all('li[aria-posinset]');
        return { built: rows.length,
                 right: rows.every((li) => li.getAttribute('aria-setsize') === '130' &&
                                   text(li.querySelector('.name')) === 'Reminder ' + li.getAttribute('aria-posinset')),
                 last: rows.at(-1).getAttribute('aria-posinset') };)js");
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_LT((*built)["built"].get<int>(), kRows / 2) << "every row was built";
    EXPECT_EQ((*built)["right"], true);
    EXPECT_EQ((*built)["last"], "130") << "the last row is built for Shift+Tab from below";

    // The page is as tall as with every row: scrolled to its middle, the rows in view are
    // there without a blank between them, and find-in-page finds one of them.
    auto middle = page().query(R"js(const ul = document.querySelector('li[aria-posinset]').parentElement;
        const stride = ul.children[1].getBoundingClientRect().top - ul.children[0].getBoundingClientRect().top;
        window.scrollTo({ top: ul.getBoundingClientRect().top + scrollY + 64.5 * stride - innerHeight / 2, behavior: 'instant' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = ul.getBoundingClientRect();
        const x = box.left + 8;
        let blank = 0, widest = 0;
        const seen = new Set();
        for (let y = Math.max(0, box.top); y < Math.min(innerHeight, box.bottom); y += 3) {
          const li = document.elementFromPoint(x, y)?.closest('li[aria-posinset]');
          if (li) seen.add(Number(li.getAttribute('aria-posinset')));
          blank = li ? 0 : blank + 3;
          widest = Math.max(widest, blank);
        }
        const rows = [...seen].sort((a, b) => a - b);
        const centre = document.elementFromPoint(x, innerHeight / 2)?.closest('li');
        const name = text(centre?.querySelector('.name'));
        getSelection().removeAllRanges();
        const found = window.find(name, true);
        return { stride, rows, widest, name, found, height: document.documentElement.scrollHeight };)js");
    ASSERT_TRUE(middle) << middle.error().chain();
    const auto rows = (*middle)["rows"].get<std::vector<int>>();
    ASSERT_GE(rows.size(), 4u) << middle->dump();
    EXPECT_EQ(rows.back() - rows.front() + 1, static_cast<int>(rows.size())) << "a row in view is missing";
    EXPECT_LE((*middle)["widest"].get<int>(), 9) << "a blank in the list";
    EXPECT_GE(rows.front(), 55);
    EXPECT_LE(rows.back(), 75);
    EXPECT_EQ((*middle)["found"], true) << (*middle)["name"];
    EXPECT_GE((*middle)["height"].get<double>(), kRows * (*middle)["stride"].get<double>());

    // Real Tab presses from "+ New" reach every row's three controls in order, then what
    // follows the list; Shift+Tab from there comes back to the last row.
    ASSERT_TRUE(page().query(std::string(kFocusRecorder) + "button('+ New').focus(); window.__focus = []; return true;"));
    const int presses = kRows * 3 + 1;
    for (int done = 0; done < presses; done += 40) {
        std::string keys;
        for (int i = done; i < std::min(presses, done + 40); ++i) keys += " Tab";
        page().xdotool("key --delay 12" + keys);
    }
    ASSERT_TRUE(page().wait_for("window.__focus.length >= " + std::to_string(presses)));
    auto order = page().query("return window.__focus;");
    ASSERT_TRUE(order) << order.error().chain();
    std::vector<std::vector<int>> want;
    for (int r = 1; r <= kRows; ++r)
        for (int c = 0; c < 3; ++c) want.push_back({r, c});
    want.push_back({0, -1});
    const auto seen = order->get<std::vector<std::vector<int>>>();
    const auto first_wrong = std::mismatch(seen.begin(), seen.end(), want.begin(), want.end());
    EXPECT_EQ(seen, want) << "first wrong step " << (first_wrong.first - seen.begin()) << ": "
                          << (first_wrong.first != seen.end() ? nlohmann::json(*first_wrong.first).dump() : "none");
    auto after = page().query(R"js(const el = document.activeElement, ul = document.querySelector('li').parentElement;
        return !ul.contains(el) && !!(ul.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);)js");
    EXPECT_EQ(after.value_or(false), true) << "the focus after the last row is not what follows the list";

    ASSERT_TRUE(page().query("window.__focus = []; return true;"));
    page().key("shift+Tab");
    EXPECT_TRUE(page().wait_for("JSON.stringify(window.__focus) === '[[130,2]]'"));
    // The focused row is on screen.
    EXPECT_TRUE(page().wait_for(R"js((() => { const b = document.activeElement.getBoundingClientRect();
        return b.top >= 0 && b.bottom <= innerHeight; })())js"));
}

// The toolkit's popup windows of this process that are on screen now.
std::vector<GtkWidget*> shown_popups() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (gtk_widget_get_mapped(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_POPUP)
            out.push_back(w);
    }
    g_list_free(all);
    return out;
}

// The median brightness (0–255) of a window as the screen shows it, inset from its edges:
// its background, whatever swatches or text it holds.
double brightness(GtkWidget* w) {
    GdkWindow* g = gtk_widget_get_window(w);
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    const int width = gdk_window_get_width(g), height = gdk_window_get_height(g);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + 2, y + 2, width - 4, height - 4);
    if (!shot) return -1;
    std::vector<double> seen;
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
        for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
            const guchar* p = px + row * stride + col * channels;
            seen.push_back(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
        }
    g_object_unref(shot);
    if (seen.empty()) return -1;
    std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2), seen.end());
    return seen[seen.size() / 2];
}

void save_screen(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_TRUE(shot);
    std::filesystem::create_directories(VORLIX_ARTIFACTS_DIR);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (std::string(VORLIX_ARTIFACTS_DIR) + "/" + name).c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

// The glows' web process renewed while the hidden page holds a half-typed reminder: the page
// stays as it was, in a process apart. Once the editor is left and the window hidden again,
// the page hands itself over to a view beside the glows and comes back as it was left (the
// update status, where it was scrolled), without its start-up: the update server is asked once.
TEST_F(SettingsPageTest, ARenewalOfTheWebProcessLeavesTheHiddenPageAsItWasLeft) {
    ReleaseSite site;
    site.serve_manifest(ReleaseSite::release("1.1.0", site.server.url(kPackagePath), "c2ln"));
    update::UpdateService served(app(), site.options());
    update::register_update_commands(dispatcher(), served);
    struct Restore {
        ~Restore() {
            app().renew_web_process_after(0);
            update::register_update_commands(dispatcher(), updates());
        }
    } restore;
    app().keep_spares(overlay::overlay_spare_spec());
    const auto reminder = store_reminder("Stretch");
    open();
    const std::string updates_shown = "text(heading('Updates').parentElement).includes('1.1.0')";
    ASSERT_TRUE(page().wait_for(updates_shown));
    ASSERT_TRUE(page().click("button('+ New')"));
    ASSERT_TRUE(page().wait_for("heading('New reminder')"));
    ASSERT_TRUE(page().click("field('Name')"));
    page().type("Half typ");
    ASSERT_TRUE(page().wait_for("field('Name').value === 'Half typ'"));
    page().request_close();

    // A renewal due after every glow page; a glow comes and goes.
    const auto glow_comes_and_goes = [&] {
        show_glow(reminder);
        (void)on_worker(runtime(), [] { return overlay::dismiss(glows(), std::nullopt, "timeout"); });
        EXPECT_TRUE(wait_no_overlays());
    };
    const auto before = web_processes();
    ASSERT_EQ(before.size(), 1u);
    app().renew_web_process_after(1);
    glow_comes_and_goes();
    ASSERT_TRUE(app().run_until([&] { return web_processes().size() == 2; }, 20s)) << "no renewal";
    EXPECT_FALSE(app().run_until([&] { return web_processes().size() != 2; }, 5s)) << "the page with a draft moved";
    ASSERT_TRUE(app().show("settings"));
    EXPECT_TRUE(page().wait_for("heading('New reminder') && field('Name').value === 'Half typ'"))
        << "the half-typed reminder is gone";

    // Left, scrolled to the end and hidden: the page follows the glows, as it was.
    ASSERT_TRUE(page().click("button('Cancel')"));
    ASSERT_TRUE(page().wait_for("!heading('New reminder')"));
    const auto scrolled = page().query("window.scrollTo(0, document.body.scrollHeight); return window.scrollY;");
    ASSERT_TRUE(scrolled);
    ASSERT_GT(scrolled->get<double>(), 0) << "the page does not scroll";
    ASSERT_TRUE(page().query("window.__left = true; return true;"));
    page().request_close();
    ASSERT_TRUE(app().run_until([&] { return web_processes().size() == 1; }, 30s)) << "the hidden page stayed apart";
    ASSERT_TRUE(app().show("settings"));
    ASSERT_TRUE(page().wait_for("!window.__left && document.readyState === 'complete'")) << "the page was not moved";
    EXPECT_TRUE(page().wait_for(updates_shown + " && row('Stretch') && heading('Stats')"));
    EXPECT_TRUE(page().wait_for("Math.abs(window.scrollY - " + std::to_string(scrolled->get<double>()) + ") < 2"))
        << "scrolled to " << page().query("return window.scrollY;").value_or(nlohmann::json()).dump();
    EXPECT_EQ(site.server.requests().size(), 1u) << "the page's start-up ran again";
}

TEST_F(SettingsPageTest, TheDropDownListsAndTheColourChooserOpenInThePagesTheme) {
    open();
    const std::string dark = "document.documentElement.classList.contains('dark')";
    const std::string toggle = "document.querySelector('button[aria-label=\"Toggle dark mode\"]')";
    const std::string select = "field('Monitor mode')";
    struct Look {
        bool dark;
        const char* shot;
    };
    for (const Look look : {Look{false, "settings-dropdown-light.png"}, Look{true, "settings-dropdown-dark.png"}}) {
        SCOPED_TRACE(look.shot);
        if (page().query("return " + dark + ";").value_or(false) != look.dark) {
            ASSERT_TRUE(page().click(toggle));
            ASSERT_TRUE(page().wait_for((look.dark ? "" : "!") + dark));
        }
        // The stored theme reaches the toolkit.
        EXPECT_TRUE(app().run_until([&] { return prefers_dark() == look.dark; }, 10s));
        ASSERT_TRUE(page().click(select));
        ASSERT_TRUE(app().run_until([] { return !shown_popups().empty(); }, 10s)) << "the drop-down did not open";
        app().run_until([] { return false; }, 400ms);  // drawn
        const double seen = brightness(shown_popups().front());
        save_screen(look.shot);
        if (look.dark) EXPECT_LT(seen, 90) << "a light drop-down in the dark page";
        else EXPECT_GT(seen, 170) << "a dark drop-down in the light page";
        page().key("Escape");
        EXPECT_TRUE(app().run_until([] { return shown_popups().empty(); }, 10s));
    }

    // The colour chooser of the dark page's editor is dark too.
    ASSERT_TRUE(page().click("button('+ New')"));
    ASSERT_TRUE(page().wait_for("heading('New reminder')"));
    ASSERT_TRUE(page().click("field('Color')"));
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(app().run_until([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_COLOR_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                chooser = GTK_WIDGET(l->data);
        g_list_free(all);
        return chooser != nullptr;
    }, 10s)) << "the colour chooser did not open";
    app().run_until([] { return false; }, 600ms);  // drawn
    EXPECT_LT(brightness(chooser), 90) << "a light colour chooser in the dark page";
    save_screen("settings-color-chooser-dark.png");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(page().click("button('Cancel')"));

    // Back to light, as the page was found.
    ASSERT_TRUE(page().click(toggle));
    EXPECT_TRUE(app().run_until([] { return !prefers_dark(); }, 10s));
}

}  // namespace
}  // namespace vorlix::testing
