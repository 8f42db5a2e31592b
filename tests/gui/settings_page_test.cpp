// The real settings page in the real shell, on the program's whole command surface and the
// shared application state, driven by the X server's mouse and keyboard: what a person does
// in it ends up in the database and on the screen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "release_site.hpp"
#include "settings_driver.hpp"
#include "settings_window.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SettingsPageTest, ANewReminderIsStoredWithItsDailyTimeAndItsEdgesInTheOrderChosen) {
    open();
    ASSERT_TRUE(page().click("button('+ New')"));
    ASSERT_TRUE(page().wait_for("heading('New reminder')"));
    ASSERT_TRUE(page().click("field('Name')"));
    page().type("Morning stretch");
    ASSERT_TRUE(page().wait_for("field('Name').value === 'Morning stretch'")) << "the typing did not reach the field";

    ASSERT_TRUE(page().click("check('Daily at')"));
    ASSERT_TRUE(page().click("document.querySelector('input[aria-label=Hour]')"));
    page().key("ctrl+a");
    page().type("7");
    ASSERT_TRUE(page().click("document.querySelector('input[aria-label=Minute]')"));
    page().key("ctrl+a");
    page().type("30");
    EXPECT_TRUE(page().wait_for("text(document.querySelector('.current code')) === '30 7 * * *'"));

    // The new reminder starts with the top edge: off, then left, then top again.
    for (const char* edge : {"top", "left", "top"}) ASSERT_TRUE(page().click(fmt::format("check('{}')", edge)));
    ASSERT_TRUE(page().wait_for("check('top').checked && check('left').checked && !check('bottom').checked"));

    ASSERT_TRUE(page().click("button('Save')"));
    ASSERT_TRUE(page().wait_for("row('Morning stretch') && heading('Reminders')"));
    EXPECT_EQ(db_value("SELECT cron_expr FROM reminders WHERE name = 'Morning stretch'"), "30 7 * * *");
    EXPECT_EQ(db_value("SELECT json_object('enabled', r.enabled, 'timeout', r.timeout_seconds, 'edges', "
                       "json(g.edges), 'size', g.size_px, 'color', g.color, 'pulse', g.pulse) "
                       "FROM reminders r JOIN glow_styles g ON g.id = r.glow_style_id WHERE r.name = 'Morning stretch'")
                  .value_or("")
                  .get<std::string>(),
              R"({"enabled":1,"timeout":null,"edges":["left","top"],"size":120,"color":"#8AB4F8","pulse":0})");
    // The edges stored as the list the page sent, byte for byte.
    EXPECT_EQ(db_value("SELECT g.edges FROM reminders r JOIN glow_styles g ON g.id = r.glow_style_id"),
              R"(["left","top"])");
    EXPECT_EQ(page().query("return text(row('Morning stretch').querySelector('code'));").value_or(""), "30 7 * * *");
}

// A name another tool left as bytes that are not UTF-8 once emptied the whole list ("No
// reminders yet"): the page lists every reminder, the damaged one with U+FFFD for its bad bytes.
TEST_F(SettingsPageTest, ADamagedNameHidesNoReminder) {
    store_reminder("Tea");
    const auto damaged = store_reminder("placeholder");
    ASSERT_TRUE(shared_state().db.execute("UPDATE reminders SET name = CAST(X'41FFFE42' AS TEXT) WHERE id = ?1",
                                          {sql::bind(damaged)}));
    store_reminder("Water");
    open();
    EXPECT_TRUE(page().wait_for("all('li').length === 3 && row('Tea') && row('Water') && "
                                "row('A\\ufffd\\ufffdB')"));
    EXPECT_EQ(page().query("return document.body.textContent.includes('No reminders yet');").value_or(true), false);
}

TEST_F(SettingsPageTest, TheListsSwitchTurnsAReminderOffAndOnAgain) {
    const auto id = store_reminder("Tea");
    open();
    const std::string box = "row('Tea').querySelector('input[type=checkbox]')";
    const std::string enabled = "SELECT enabled FROM reminders WHERE id = ?1";
    ASSERT_TRUE(page().click(box));
    EXPECT_TRUE(db_becomes(enabled, {sql::bind(id)}, 0));
    EXPECT_TRUE(page().wait_for("text(row('Tea').querySelector('label')) === 'Off' && !" + box + ".checked"));
    ASSERT_TRUE(page().click(box));
    EXPECT_TRUE(db_becomes(enabled, {sql::bind(id)}, 1));
    EXPECT_TRUE(page().wait_for("text(row('Tea').querySelector('label')) === 'On' && " + box + ".checked"));
}

TEST_F(SettingsPageTest, APreviewFromTheListShowsTheGlowForAboutThreeAndAHalfSeconds) {
    const auto id = store_reminder("Stretch");
    const auto water = store_reminder("Water");
    open();
    const std::string prefix = "overlay-preview-" + std::to_string(id) + "-";
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(page().click("button('Preview', row('Stretch'))"));
    ASSERT_TRUE(app().run_until([&] { return windows_starting(prefix).size() == 1; }, 15s));
    const std::string label = windows_starting(prefix)[0];
    ASSERT_TRUE(wait_loaded(label));
    EXPECT_TRUE(app().run_until([&] {
        return eval(label, "return document.querySelectorAll('.glow-top').length;").value_or("") == "1";
    }, 10s));
    // While it shows, no other preview can start; the pressed button keeps the focus.
    EXPECT_TRUE(page().wait_for("text(row('Stretch').querySelector('button.ghost')) === 'Showing…' && "
                                "all('li button.ghost').every((b) => b.getAttribute('aria-disabled') === 'true') && "
                                "document.activeElement === row('Stretch').querySelector('button.ghost')"));
    ASSERT_TRUE(page().click("button('Preview', row('Water'))"));
    app().run_until([] { return false; }, 300ms);
    EXPECT_TRUE(windows_starting("overlay-preview-" + std::to_string(water) + "-").empty());

    ASSERT_TRUE(app().run_until([&] { return windows_starting("overlay-preview-").empty(); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 3500ms);
    EXPECT_TRUE(page().wait_for(
        "all('li button.ghost').every((b) => b.getAttribute('aria-disabled') === 'false' && text(b) === 'Preview')"));
}

TEST_F(SettingsPageTest, DraggingTheSizeSliderRestartsTheOnScreenPreviewOnceAfterTheBurst) {
    store_reminder("Stretch");
    open();
    ASSERT_TRUE(page().click("button('Edit', row('Stretch'))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));
    const std::string spawned = "overlay: preview spawned for draft";
    ASSERT_TRUE(page().click("document.querySelector('.switch input')"));
    ASSERT_TRUE(log_reaches(spawned, 1));
    EXPECT_TRUE(page().wait_for("text(document.querySelector('.switch')) === 'Preview on screen: On'"));
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-draft-").size() == 1; }, 10s));

    const std::string slider = "field('Size (px from edge)')";
    auto track = page().query("const el = " + slider + R"js(;
        el.scrollIntoView({ block: 'center', behavior: 'instant' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        window.__sizeInputs = [];
        el.addEventListener('input', () => window.__sizeInputs.push(performance.now()));
        const b = el.getBoundingClientRect();
        return { left: b.left, width: b.width, y: Math.round(b.top + b.height / 2) };)js");
    ASSERT_TRUE(track) << track.error().chain();
    const double left = (*track)["left"], width = (*track)["width"];
    const int y = (*track)["y"];

    // A drag is one burst when its moves come well inside the restart delay; on a machine
    // too busy for that, the drag is made again rather than judged.
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
        ASSERT_TRUE(page().query("window.__sizeInputs = []; return true;"));
        const std::size_t before = log_count(spawned);
        const double from = attempt % 2 == 0 ? 0.2 : 0.8, to = 1.0 - from;
        std::string drag = fmt::format("mousemove --window {} {} {} mousedown 1", page().x_window(),
                                       static_cast<int>(left + from * width), y);
        for (int step = 1; step <= 8; ++step)
            drag += fmt::format(" sleep 0.03 mousemove --window {} {} {}", page().x_window(),
                                static_cast<int>(left + (from + (to - from) * step / 8.0) * width), y);
        page().xdotool(drag + " mouseup 1");
        ASSERT_TRUE(log_reaches(spawned, before + 1)) << "no restart after the drag";
        // Long enough for a second restart to have shown up.
        app().run_until([] { return false; }, 1000ms);
        auto gaps = page().query(R"js(const t = window.__sizeInputs;
            return { inputs: t.length, widest: t.slice(1).reduce((m, v, i) => Math.max(m, v - t[i]), 0) };)js");
        ASSERT_TRUE(gaps) << gaps.error().chain();
        ASSERT_GE((*gaps)["inputs"].get<int>(), 3) << "the drag did not move the slider";
        if ((*gaps)["widest"].get<double>() >= 200) continue;
        judged = true;
        EXPECT_EQ(log_count(spawned), before + 1) << "a burst of " << (*gaps)["inputs"] << " inputs";
    }
    ASSERT_TRUE(judged) << "no drag came as one burst";

    // The glow on screen is the size the slider ended at.
    ASSERT_TRUE(app().run_until([] { return windows_starting("overlay-preview-draft-").size() == 1; }, 10s));
    const std::string label = windows_starting("overlay-preview-draft-")[0];
    ASSERT_TRUE(wait_loaded(label));
    const auto size = page().query("return " + slider + ".value;");
    EXPECT_TRUE(app().run_until([&] {
        return eval(label, "return new URLSearchParams(location.search).get('size');").value_or("") ==
               size.value_or("").dump();
    }, 10s)) << "the page's size " << size.value_or("?");

    // Leaving the editor ends the preview.
    ASSERT_TRUE(page().click("button('Cancel')"));
    EXPECT_TRUE(app().run_until([] { return windows_starting("overlay-preview-").empty(); }, 15s));
}

TEST_F(SettingsPageTest, DeletingAsksInThePagesOwnDialogAndOnlyAYesRemovesTheReminder) {
    const auto id = store_reminder("Old habit");
    open();
    // The page asks in its own dialog: no script dialog of the web view comes up.
    answer_confirm_dialogs(app(), kSettingsLabel, [this](std::string_view message) {
        asked.emplace_back(message);
        return false;
    });
    ASSERT_TRUE(page().click("button('Edit', row('Old habit'))"));
    ASSERT_TRUE(page().wait_for("heading('Edit reminder')"));

    const std::string dialog = "document.querySelector('[role=alertdialog][aria-modal=true]')";
    const std::string focused = "text(document.activeElement) === ";
    ASSERT_TRUE(page().click("button('Delete')"));
    ASSERT_TRUE(page().wait_for(dialog + " && text(" + dialog + ".querySelector('p')) === 'Delete \"Old habit\"?'"));
    EXPECT_TRUE(page().wait_for(dialog + ".contains(document.activeElement) && " + focused + "'Cancel'"));
    // Tab goes round inside it, either way.
    page().key("Tab");
    EXPECT_TRUE(page().wait_for(dialog + ".contains(document.activeElement) && " + focused + "'Delete'"));
    page().key("Tab");
    EXPECT_TRUE(page().wait_for(focused + "'Cancel'"));
    page().key("shift+Tab");
    EXPECT_TRUE(page().wait_for(dialog + ".contains(document.activeElement) && " + focused + "'Delete'"));
    page().key("shift+Tab");
    EXPECT_TRUE(page().wait_for(focused + "'Cancel'"));
    // Escape says no and leaves the editor open, with focus back on Delete; so does Enter on Cancel.
    page().key("Escape");
    EXPECT_TRUE(page().wait_for("!" + dialog + " && heading('Edit reminder') && " + focused + "'Delete'"));
    page().key("Return");
    ASSERT_TRUE(page().wait_for(dialog + " && " + focused + "'Cancel'"));
    page().key("Return");
    EXPECT_TRUE(page().wait_for("!" + dialog + " && heading('Edit reminder')"));
    EXPECT_EQ(db_value("SELECT COUNT(*) FROM reminders WHERE id = ?1", {sql::bind(id)}), 1);

    ASSERT_TRUE(page().click("button('Delete')"));
    ASSERT_TRUE(page().wait_for(dialog));
    ASSERT_TRUE(page().click("button('Delete', " + dialog + ")"));
    EXPECT_TRUE(db_becomes("SELECT COUNT(*) FROM reminders WHERE id = ?1", {sql::bind(id)}, 0));
    EXPECT_TRUE(page().wait_for("text(document.querySelector('.empty')) === 'No reminders yet. Click + New to create one.'"));
    EXPECT_TRUE(page().wait_for(focused + "'+ New'"));
    EXPECT_TRUE(asked.empty()) << asked.front();
}

TEST_F(SettingsPageTest, ARecordedChordIsStoredAndThenDismissesAGlowFromAnywhere) {
    const auto reminder = store_reminder("Stretch");
    open();
    const std::string chip = "text(document.querySelector('.chip'))";
    ASSERT_TRUE(page().click("button('Record')"));
    ASSERT_TRUE(page().wait_for(chip + " === 'Press keys…'"));
    ASSERT_TRUE(log_reaches("unregistered dismiss shortcut (recording mode)"));
    page().key("ctrl+alt+k");
    EXPECT_TRUE(page().wait_for(chip + " === 'Ctrl + Alt + K'"));
    EXPECT_TRUE(db_becomes("SELECT value FROM settings WHERE key = 'global_shortcut_dismiss'", {},
                           R"("CommandOrControl+Alt+K")"));
    ASSERT_TRUE(log_reaches("registered dismiss shortcut: CommandOrControl+Alt+K"));

    const auto firing = show_glow(reminder);
    const std::string prefix = "overlay-" + std::to_string(firing) + "-";
    ASSERT_EQ(windows_starting(prefix).size(), 1u);
    // The chord goes to the grab, whichever window has the focus.
    page().xdotool("key ctrl+alt+k");
    EXPECT_TRUE(app().run_until([&] {
        auto row = dismissal_row(shared_state().db, firing);
        return row && row->method == "shortcut";
    }, 15s));
    EXPECT_TRUE(app().run_until([&] { return windows_starting(prefix).empty(); }, 15s));
}

TEST_F(SettingsPageTest, TheUndoOfferBringsADismissedGlowBack) {
    const auto reminder = store_reminder("Stretch");
    open();
    const AppState& state = shared_state();
    const auto firing = show_glow(reminder);
    const std::string prefix = "overlay-" + std::to_string(firing) + "-";
    // As the tray does it: the glow ends and is remembered for undo.
    auto dismissed = on_worker(runtime(), [&] { return overlay::dismiss_latest(glows(), *state.recent_dismissals, "tray"); });
    ASSERT_TRUE(dismissed && dismissed->has_value());
    ASSERT_TRUE(page().wait_for("/^Reminder dismissed Undo \\(\\d+s\\)$/.test(text(document.querySelector('.toast')))"));
    ASSERT_TRUE(app().run_until([&] { return windows_starting(prefix).empty(); }, 15s));

    ASSERT_TRUE(page().click("document.querySelector('.toast')"));
    EXPECT_TRUE(app().run_until([&] {
        auto row = dismissal_row(state.db, firing);
        return row && row->undone_at.has_value();
    }, 15s));
    EXPECT_TRUE(app().run_until([&] { return windows_starting(prefix).size() == 1; }, 15s)) << "the glow is back";
    EXPECT_TRUE(app().run_until([&] { return state.overlay->active.lock()->count(firing) == 1; }, 5s));
    EXPECT_TRUE(page().wait_for("!document.querySelector('.toast')"));
}

// Answers made in a context of the shell's own corrupted WebKit's heap within a thousand or
// so replies; the page's own calls are answered by the thousand and arrive whole.
TEST_F(SettingsPageTest, ThousandsOfAnswersReachThePageWhole) {
    store_reminder(std::string(10'000, 'x'));
    for (int i = 0; i < 20; ++i) store_reminder("Reminder " + std::to_string(i));
    open();
    auto answered = page().query(R"js(let whole = 0;
        for (let i = 0; i < 3000; i++) {
          const cmd = ['list_reminders', 'get_setting', 'get_stats_summary'][i % 3];
          const answer = JSON.parse(await window.webkit.messageHandlers.vorlix.postMessage(
            JSON.stringify({ cmd, args: { key: 'undo_grace_seconds' } })));
          if (cmd === 'list_reminders' ? answer.length === 21 && answer[0].name.length === 10000
              : cmd === 'get_setting' ? answer === 10 : typeof answer.total_completed === 'number') whole++;
        }
        return whole;)js", 60s);
    ASSERT_TRUE(answered) << answered.error().chain();
    EXPECT_EQ(*answered, 3000);
}

// Against a release server that sends one byte a second the page shows the stored settings
// at once and fills the update status in later; before, its start-up waited for the check,
// and "Launch on startup" read unchecked and the shortcut "Ctrl + Shift + D" meanwhile.
TEST_F(SettingsPageTest, AHungUpdateServerHoldsNothingOfThePageBack) {
    ReleaseSite site;
    auto manifest = ReleaseSite::release("1.1.0", site.server.url(kPackagePath), "c2ln");
    site.server.route(std::string(kManifestPath), {200, {}, manifest.dump(), false, 1s});
    update::UpdateService slow(app(), site.options());
    update::register_update_commands(dispatcher(), slow);
    struct Restore {
        ~Restore() { update::register_update_commands(dispatcher(), updates()); }
    } restore;
    ASSERT_TRUE(call_command(dispatcher(), "set_autostart", {{"enabled", true}}).resolved);
    ASSERT_TRUE(call_command(dispatcher(), "set_setting", {{"key", "global_shortcut_dismiss"}, {"value", "Alt+Shift+K"}})
                    .resolved);
    store_reminder("Stand up");

    open();
    // Loaded afresh while the check still hangs (the new page's check joins it), then measured
    // in the page: from the end of its load to the first moment all of it is shown. The test's
    // own polling is in the figure, so it is an upper bound.
    ASSERT_TRUE(page().query("window.__old = true; setTimeout(() => location.reload(), 0); return true;"));
    ASSERT_TRUE(page().wait_for("!window.__old && document.readyState === 'complete'"));
    const auto shown = page().query(R"js(
        const ready = () => row('Stand up') && field('Launch on startup')?.checked &&
            text(document.querySelector('.chip')) === 'Alt + Shift + K' && heading('Stats');
        while (!ready()) await new Promise((r) => setTimeout(r, 5));
        const loaded = performance.getEntriesByType('navigation')[0].loadEventEnd;
        return { after_load_ms: performance.now() - loaded, checking: !!button('Checking…'),
                 section: text(heading('Updates').parentElement),
                 version: text(document.querySelector('.version')) };)js");
    ASSERT_TRUE(shown) << shown.error().chain();
    std::printf("settings page with a hung update server: all shown %.0f ms after its load\n",
                (*shown)["after_load_ms"].get<double>());
    EXPECT_EQ((*shown)["checking"], true) << "the check is still on the wire: " << (*shown)["section"];
    EXPECT_EQ((*shown)["version"], VORLIX_VERSION);
    EXPECT_EQ(site.server.requests().size(), 1u);
    EXPECT_TRUE(call_command(dispatcher(), "set_autostart", {{"enabled", false}}).resolved);
}

// A build given no update endpoint says so and offers no check.
TEST_F(SettingsPageTest, ABuildWithoutUpdatesSaysSo) {
    if (!updates().options().endpoints.empty()) GTEST_SKIP() << "this build was given an update endpoint";
    open();
    ASSERT_TRUE(page().wait_for("text(document.body).includes('Updates are not set up in this build.')"));
    EXPECT_EQ(page().query("return [button('Check for updates') === undefined, text(document.querySelector('.version'))];")
                  .value_or(nlohmann::json()),
              nlohmann::json::array({true, VORLIX_VERSION}));
}

}  // namespace
}  // namespace vorlix::testing
