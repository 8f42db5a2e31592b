// The real settings page for a keyboard user and for the eye: focus goes where the user is,
// keys do what they say, every control shows its focus, and text and control edges have the
// contrast WCAG 2.2 AA asks for, read from the page's computed styles in both themes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "settings_driver.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

// Contrast as WCAG computes it, from computed colours; what lies behind an element is its
// ancestors' backgrounds laid one over the other.
const char* const kContrast = R"js(
const rgba = (s) => {
  const m = /rgba?\(([^)]*)\)/.exec(s || '');
  if (!m) return null;
  const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
};
const over = (t, b) => ({ r: t.r * t.a + b.r * (1 - t.a), g: t.g * t.a + b.g * (1 - t.a), b: t.b * t.a + b.b * (1 - t.a), a: 1 });
const lum = (c) => [c.r, c.g, c.b].map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
  .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
const ratio = (fg, bg) => { const a = lum(over(fg, bg)), b = lum(bg); return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
const behind = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c && c.a > 0) layers.push(c);
  }
  return layers.reverse().reduce((b, t) => over(t, b), { r: 255, g: 255, b: 255, a: 1 });
};
const textRatio = (el) => ratio(rgba(getComputedStyle(el).color), behind(el));
const round = (v) => Math.round(v * 100) / 100;
// A pseudo-element's colour from the rule that sets it, its variables resolved on `el`;
// WebKit's getComputedStyle gives the element's own style for pseudo-elements.
const pseudo = (el, part, prop) => {
  for (const sheet of document.styleSheets)
    for (const rule of sheet.cssRules) {
      const sel = rule.selectorText || '';
      if (!sel.includes(part)) continue;
      const base = sel.split(',').map((s) => s.trim()).find((s) => s.endsWith(part) && el.matches(s.slice(0, -part.length) || '*'));
      if (!base) continue;
      const probe = document.createElement('span');
      probe.style.color = rule.style.getPropertyValue(prop);
      el.parentElement.appendChild(probe);
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    }
  return null;
};
)js";

std::string focused_name() { return "(document.activeElement.getAttribute('aria-label') || text(document.activeElement))"; }

TEST_F(SettingsPageTest, ADailyReminderIsMadeByKeyboardAloneAndFocusFollowsEachStep) {
    store_reminder("Drink water");
    open();
    // Focus into the window, on no control.
    ASSERT_TRUE(page().click("heading('Vorlix')"));
    ASSERT_TRUE(page().wait_for("document.activeElement === document.body"));
    int keys = 0;
    auto press = [&](const std::string& k) {
        page().key(k);
        ++keys;
    };
    auto focus_is = [&](const std::string& condition) { return page().wait_for(condition); };

    press("Tab");
    EXPECT_TRUE(focus_is("document.activeElement.getAttribute('aria-label') === 'Toggle dark mode'"));
    press("Tab");
    ASSERT_TRUE(focus_is(focused_name() + " === '+ New'"));
    press("Return");
    ASSERT_TRUE(focus_is("heading('New reminder') && document.activeElement === field('Name')"));
    page().type("Stretch");
    keys += 7;
    ASSERT_TRUE(page().wait_for("field('Name').value === 'Stretch'"));
    press("Tab");
    ASSERT_TRUE(focus_is("document.activeElement === check('Every N minutes')"));
    press("Right");
    // The radio reached by an arrow key is checked and shows its ring.
    ASSERT_TRUE(focus_is("document.activeElement === check('Daily at') && check('Daily at').checked && "
                         "getComputedStyle(document.activeElement).outlineStyle !== 'none'"));
    press("Tab");
    ASSERT_TRUE(focus_is("document.activeElement.getAttribute('aria-label') === 'Hour'"));
    press("ctrl+a");
    page().type("7");
    ++keys;
    press("Tab");
    ASSERT_TRUE(focus_is("document.activeElement.getAttribute('aria-label') === 'Minute' && "
                         "document.activeElement.value === '00'"));
    press("ctrl+a");
    page().type("30");
    keys += 2;
    EXPECT_TRUE(page().wait_for("text(document.querySelector('.current code')) === '30 7 * * *' && "
                                "/^07:30 UTC · \\d\\d:\\d\\d local$/.test(text(document.querySelector('.zone')))"));
    // Enter in a one-line field saves; focus lands on the new reminder, in view.
    press("Return");
    ASSERT_TRUE(focus_is("heading('Reminders') && " + focused_name() + " === 'Edit Stretch'"));
    EXPECT_TRUE(page().wait_for("(() => { const b = document.activeElement.getBoundingClientRect();"
                                " return b.top >= 0 && b.bottom <= innerHeight; })()"));
    EXPECT_TRUE(page().wait_for("text(document.querySelector('[role=status][aria-live=polite]')) === 'Saved'"));
    EXPECT_EQ(db_value("SELECT cron_expr FROM reminders WHERE name = 'Stretch'"), "30 7 * * *");
    std::cout << "keys to make a daily reminder named Stretch at 07:30: " << keys << "\n";
    EXPECT_LE(keys, 20);

    // Edit by keyboard, leave with Escape: back on the same row's Edit.
    press("Return");
    ASSERT_TRUE(focus_is("heading('Edit reminder') && document.activeElement === field('Name')"));
    press("Escape");
    EXPECT_TRUE(focus_is("heading('Reminders') && " + focused_name() + " === 'Edit Stretch'"));
    // A list preview keeps the focus on its button.
    press("shift+Tab");
    ASSERT_TRUE(focus_is(focused_name() + " === 'Preview Stretch'"));
    press("Return");
    EXPECT_TRUE(focus_is(focused_name() + " === 'Preview Stretch' && text(document.activeElement) === 'Showing…'"));
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-").empty(); }, 20s));
    EXPECT_TRUE(focus_is(focused_name() + " === 'Preview Stretch' && text(document.activeElement) === 'Preview'"));
}

TEST_F(SettingsPageTest, CtrlZUndoesADismissalAndTheOfferIsTheFirstStopOfTab) {
    const auto reminder = store_reminder("Stretch");
    open();
    const AppState& state = shared_state();
    const auto firing = show_glow(reminder);
    auto dismissed = on_worker(runtime(), [&] { return overlay::dismiss_latest(glows(), *state.recent_dismissals, "tray"); });
    ASSERT_TRUE(dismissed && dismissed->has_value());
    ASSERT_TRUE(page().wait_for("document.querySelector('.toast')"));
    EXPECT_TRUE(page().wait_for("/^Reminder dismissed\\. Press Ctrl\\+Z within \\d+ seconds to undo\\.$/.test("
                                "text(document.querySelector('[role=status][aria-live=polite]')))"));
    // It comes before the header in the tab order: one Shift+Tab back from the page's first control.
    ASSERT_TRUE(page().click("heading('Vorlix')"));
    page().key("Tab");
    ASSERT_TRUE(page().wait_for("document.activeElement.getAttribute('aria-label') === 'Toggle dark mode'", 3s));
    page().key("shift+Tab");
    EXPECT_TRUE(page().wait_for("document.activeElement === document.querySelector('.toast')", 3s));
    page().key("Tab");
    page().key("ctrl+z");
    EXPECT_TRUE(app().run_until([&] {
        auto row = dismissal_row(state.db, firing);
        return row && row->undone_at.has_value();
    }, 15s));
    EXPECT_TRUE(page().wait_for("!document.querySelector('.toast')"));
}

// Every stop of Tab through the list and through the editor, in both themes, shows a ring
// of 3:1 against what lies behind it; the colour fields are among the stops.
TEST_F(SettingsPageTest, EveryStopOfTabShowsAFocusRingOfThreeToOneInBothThemes) {
    store_reminder("Drink water", "30 7 * * *", 1, R"(["top"])");
    open();
    ASSERT_TRUE(page().query("localStorage.setItem('theme', 'light'); document.documentElement.classList.remove('dark'); return true;"));
    for (const bool dark : {false, true}) {
        if (dark) {
            ASSERT_TRUE(page().click("document.querySelector('button[aria-label=\"Toggle dark mode\"]')"));
        }
        ASSERT_TRUE(page().wait_for(std::string(dark ? "" : "!") + "document.documentElement.classList.contains('dark')"));
        for (const bool editor : {false, true}) {
            if (editor) {
                ASSERT_TRUE(page().click("button('Edit', row('Drink water'))"));
                // The name colour row too.
                ASSERT_TRUE(page().query("const s = field('Show reminder name'); s.value = 'ribbon';"
                                         " s.dispatchEvent(new Event('change', { bubbles: true })); return true;"));
                ASSERT_TRUE(page().wait_for("field('Match glow color')"));
                ASSERT_TRUE(page().click("field('Match glow color')"));
                ASSERT_TRUE(page().wait_for("field('Name color')"));
            }
            ASSERT_TRUE(page().click("heading('Vorlix')"));
            std::vector<nlohmann::json> stops;
            for (int i = 0; i < 80; ++i) {
                page().key("Tab");
                app().run_until([] { return false; }, 60ms);  // the ring's transition
                auto stop = page().query(std::string(kContrast) + R"js(
                    const el = document.activeElement;
                    if (!el || el === document.body) return null;
                    const s = getComputedStyle(el);
                    const ring = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
                    const label = el.getAttribute('aria-label') || (el.labels && el.labels[0] ? text(el.labels[0]) : '') || text(el);
                    return { what: `${el.tagName.toLowerCase()}${el.type ? '[' + el.type + ']' : ''} ${label.slice(0, 40)}`,
                             ring, contrast: ring ? round(ratio(rgba(s.outlineColor), behind(el.parentElement))) : 0 };)js");
                ASSERT_TRUE(stop) << stop.error().chain();
                if (stop->is_null()) {
                    if (!stops.empty()) break;  // past the last control
                    continue;
                }
                if (!stops.empty() && stops.front()["what"] == (*stop)["what"]) break;
                stops.push_back(*stop);
            }
            std::string walked;
            for (const auto& s : stops) walked += s["what"].get<std::string>() + "; ";
            // The list view: theme, + New, a row's three, the global and display controls and
            // feedback (a build without an update endpoint has no check button).
            ASSERT_GE(stops.size(), editor ? 30u : 11u) << walked;
            int colours = 0;
            for (const auto& s : stops) {
                const std::string what = s["what"];
                colours += what == "button[button] Color" || what == "button[button] Name color";
                EXPECT_TRUE(s["ring"].get<bool>()) << (dark ? "dark " : "light ") << what << ": no ring";
                EXPECT_GE(s["contrast"].get<double>(), 3.0) << (dark ? "dark " : "light ") << what;
            }
            if (editor) {
                EXPECT_EQ(colours, 2) << "the Color and Name color fields are not Tab stops: " << walked;
                ASSERT_TRUE(page().click("button('Cancel')"));
                ASSERT_TRUE(page().wait_for("heading('Reminders')"));
            }
        }
    }
    ASSERT_TRUE(page().click("document.querySelector('button[aria-label=\"Toggle dark mode\"]')"));
}

// The contrast of every text and control edge the settings page draws, measured as it is
// drawn in both themes, and written out as a table beside the test's other artifacts.
TEST_F(SettingsPageTest, TextAndControlEdgesReachWcagAaContrastInBothThemes) {
    store_reminder("Drink water", "30 7 * * *");
    store_reminder("Look away", "*/20 * * * *", 0);
    open();
    ASSERT_TRUE(page().query("document.documentElement.classList.remove('dark'); return true;"));
    struct Item {
        const char* name;
        const char* element;
        const char* measure;  // "text", "border" or "track"
        double minimum;
    };
    const std::vector<Item> list_items = {
        {"white on the accent (+ New)", "button('+ New')", "text", 4.5},
        {"the tagline", "document.querySelector('.tagline')", "text", 4.5},
        {"cron text in the list", "row('Drink water').querySelector('code')", "text", 4.5},
        {"UTC note in the list", "row('Drink water').querySelector('.zone')", "text", 4.5},
        {"On/Off beside a row's box", "row('Look away').querySelector('label')", "text", 4.5},
        {"note under the shortcut", "document.querySelector('.note')", "text", 4.5},
        {"check box border (list row)", "row('Look away').querySelector('input')", "border", 3},
        {"drop-down border", "field('Monitor mode')", "border", 3},
    };
    const std::vector<Item> editor_items = {
        {"white on the accent (Save)", "button('Save')", "text", 4.5},
        {"placeholder", "field('Auto-dismiss after (s)')", "placeholder", 4.5},
        {"value text of a slider", "document.querySelectorAll('.value')[1]", "text", 4.5},
        {"local time beside the daily time", "document.querySelector('.zone')", "text", 4.5},
        {"text field border", "field('Name')", "border", 3},
        {"check box border", "field('Pulse')", "border", 3},
        {"radio border", "check('Every N minutes')", "border", 3},
        {"cron hint", "document.querySelector('.hint')", "text", 4.5},
    };
    const std::string measure_js = std::string(kContrast) + R"js(
        const m = (el, how) => {
          if (!el) return -1;
          if (how === 'text') return round(textRatio(el));
          if (how === 'placeholder') return round(ratio(rgba(pseudo(el, '::placeholder', 'color')), behind(el)));
          return round(ratio(rgba(getComputedStyle(el).borderTopColor), behind(el.parentElement)));
        };
    )js";
    std::map<std::string, std::pair<double, double>> table;
    std::vector<std::string> order;
    auto measure = [&](const std::vector<Item>& items, bool dark) {
        for (const auto& item : items) {
            auto got = page().query(measure_js + fmt::format("return m({}, '{}');", item.element, item.measure));
            ASSERT_TRUE(got) << got.error().chain();
            const double v = got->get<double>();
            EXPECT_GE(v, item.minimum) << (dark ? "dark: " : "light: ") << item.name;
            if (!table.contains(item.name)) order.push_back(item.name);
            (dark ? table[item.name].second : table[item.name].first) = v;
        }
    };
    for (const bool dark : {false, true}) {
        if (dark) {
            ASSERT_TRUE(page().click("document.querySelector('button[aria-label=\"Toggle dark mode\"]')"));
        }
        ASSERT_TRUE(page().wait_for(std::string(dark ? "" : "!") + "document.documentElement.classList.contains('dark')"));
        app().run_until([] { return false; }, 300ms);  // colour transitions
        measure(list_items, dark);
        ASSERT_TRUE(page().click("button('Edit', row('Drink water'))"));
        ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
        // Placeholders show only in empty fields; a focused field shows its ring, not its edge.
        ASSERT_TRUE(page().query("const f = field('Auto-dismiss after (s)'); f.value = '';"
                                 " f.dispatchEvent(new Event('input', { bubbles: true }));"
                                 " document.activeElement.blur(); return true;"));
        app().run_until([] { return false; }, 300ms);
        measure(std::vector<Item>(editor_items.begin(), editor_items.end() - 1), dark);
        {
            // A slider's track is drawn in a part no style query reaches: read it off the screen,
            // well right of the thumb, against what lies behind the slider.
            auto box = page().query(std::string(kContrast) + R"js(const el = field('Size (px from edge)');
                el.scrollIntoView({ block: 'center', behavior: 'instant' });
                await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
                const b = el.getBoundingClientRect(), bg = behind(el);
                return { x: Math.round(b.left + b.width * 0.8), top: Math.floor(b.top), bottom: Math.ceil(b.bottom),
                         bg: [bg.r, bg.g, bg.b] };)js");
            ASSERT_TRUE(box) << box.error().chain();
            app().run_until([] { return false; }, 200ms);
            const auto bg = (*box)["bg"];
            auto best = page().query(std::string(kContrast) + "return round(Math.max(1, ..." +
                                     [&] {
                                         nlohmann::json px = nlohmann::json::array();
                                         for (const auto& c : screen_column(page(), (*box)["x"], (*box)["top"], (*box)["bottom"]))
                                             px.push_back({c.r, c.g, c.b});
                                         return px.dump();
                                     }() +
                                     fmt::format(".map(([r, g, b]) => ratio({{ r, g, b, a: 1 }}, {{ r: {}, g: {}, b: {}, a: 1 }}))));",
                                                 bg[0].get<double>(), bg[1].get<double>(), bg[2].get<double>()));
            ASSERT_TRUE(best) << best.error().chain();
            EXPECT_GE(best->get<double>(), 3.0) << (dark ? "dark: " : "light: ") << "slider track";
            if (!table.contains("slider track")) order.push_back("slider track");
            (dark ? table["slider track"].second : table["slider track"].first) = best->get<double>();
        }
        ASSERT_TRUE(page().click("check('Advanced cron')"));
        ASSERT_TRUE(page().wait_for("document.querySelector('.hint')"));
        measure(std::vector<Item>(editor_items.end() - 1, editor_items.end()), dark);
        ASSERT_TRUE(page().click("button('Cancel')"));
        ASSERT_TRUE(page().wait_for("heading('Reminders')"));
    }
    ASSERT_TRUE(page().click("document.querySelector('button[aria-label=\"Toggle dark mode\"]')"));

    std::filesystem::create_directories(VORLIX_ARTIFACTS_DIR);
    std::ofstream out(std::string(VORLIX_ARTIFACTS_DIR) + "/settings-contrast.md");
    out << "| item | light | dark |\n|---|---|---|\n";
    for (const auto& name : order)
        out << fmt::format("| {} | {:.2f}:1 | {:.2f}:1 |\n", name, table[name].first, table[name].second);
}

// What a screen reader reads: the real program, with the accessibility bridge on, in a
// session bus and accessibility bus of its own, walked through its AT-SPI tree by a script
// that presses real keys and checks names, roles and the focused control after each step.
TEST(SettingsAccessibilityTree, NamesRolesAndFocusAreRightAfterEachStep) {
    TempDir tmp;
    const auto runtime_dir = tmp / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    const std::string out = command_output(fmt::format(
        "cd {0} && env -u NO_AT_BRIDGE XDG_RUNTIME_DIR={1} timeout 300 dbus-run-session -- /usr/bin/python3 {2} {3} {4} "
        "2>&1; echo \"exit $?\"",
        tmp.path().string(), runtime_dir.string(), VORLIX_ATSPI_WALK, VORLIX_BINARY, (tmp / "data").string()));
    // Its bus launcher names its bus on the display's root window; that bus is gone now.
    command_output("xprop -root -remove AT_SPI_BUS 2>&1");
    EXPECT_NE(out.find("\ndone\nexit 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorlix::testing
