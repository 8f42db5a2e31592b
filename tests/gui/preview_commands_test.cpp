// The preview commands called from the real settings page through the real dispatcher:
// real windows open under the preview's id, a second preview replaces the first, and
// nothing is recorded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

// Labels of the open preview windows, found by their "overlay-preview-" prefix; the test counts
// them to see that a new preview replaces the old one rather than adding to it.
std::vector<std::string> previews() {
    std::vector<std::string> out;
    for (auto& label : app().window_labels())
        if (label.starts_with("overlay-preview-")) out.push_back(label);
    return out;
}

// What the page's call answers: {"ok": result} or {"error": rejection}.
nlohmann::json page_call(const std::string& cmd, const nlohmann::json& args) {
    // The request is dumped twice: the inner dump gives the JSON text of {cmd, args}, and the
    // outer dump turns that text into a JavaScript string literal. postMessage therefore receives
    // a string, and its answer is parsed back with JSON.parse.
    auto r = eval("settings", "try { return { ok: JSON.parse(await window.webkit.messageHandlers.vorlix.postMessage(" +
                                  nlohmann::json(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump()).dump() +
                                  ")) }; } catch (e) { return { error: e.message }; }");
    // A failed eval (a timeout or a script error) comes back in the same {"error": …} shape as a
    // rejection, so every caller compares one form.
    if (!r) return {{"error", r.error().chain()}};
    return nlohmann::json::parse(*r);
}

std::int64_t count(const sql::Pool& pool, const std::string& table) {
    auto conn = pool.acquire();
    auto n = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) FROM " + table, {},
                                              [](const sql::Row& r) { return r.first_i64(); });
    // -1 when the count cannot be read, so a failed query never passes as an empty table.
    return n.value_or(-1);
}

TEST(PreviewCommands, PreviewsFromThePageOpenRealWindowsAndRecordNothing) {
    // Starts from no firings or statistics, so the zero counts at the end show that the previews
    // recorded nothing.
    reset_shared_state();
    const sql::Pool& pool = shared_state().db;
    auto style = pool.execute("INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, "
                              "fade_out_ms) VALUES ('[\"top\"]', 80, '#ff7a1a', 0.8, 0, 'none', 0)");
    ASSERT_TRUE(style) << style.error().chain();
    // The reminder points at the style just inserted through its rowid.
    auto reminder = pool.execute("INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
                                 "VALUES ('Stretch', '* * * * *', ?1, 't', 't')",
                                 {sql::bind(style->last_insert_rowid)});
    ASSERT_TRUE(reminder) << reminder.error().chain();
    const std::int64_t id = reminder->last_insert_rowid;
    ASSERT_TRUE(open_settings_window());
    ASSERT_TRUE(wait_loaded("settings"));

    EXPECT_EQ(page_call("preview_reminder", {{"id", id}}), (nlohmann::json{{"ok", nullptr}}));
    ASSERT_EQ(previews().size(), 1u);
    const std::string first = previews()[0];
    // The label carries the reminder's id, then a suffix that is checked only as a prefix.
    EXPECT_THAT(first, ::testing::StartsWith("overlay-preview-" + std::to_string(id) + "-"));
    ASSERT_TRUE(wait_loaded(first));

    const nlohmann::json draft = {{"edges", {"bottom", "left"}}, {"size_px", 60},     {"color", "#33cc99"},
                                  {"opacity", 0.6},              {"pulse", false},    {"pulse_period_ms", nullptr},
                                  {"completion_effect", "none"}, {"fade_in_ms", 0},   {"fade_out_ms", 0},
                                  {"name_position", "corner-tl"}, {"name_color", nullptr}};
    // The name has plain spaces and an ideographic space (U+3000) around it; the page sees
    // "Draft", so both kinds of space are trimmed.
    EXPECT_EQ(page_call("preview_glow_style", {{"style", draft}, {"name", "  Draft \u3000"}}),
              (nlohmann::json{{"ok", nullptr}}));
    // The first preview goes once the second is on screen.
    ASSERT_TRUE(app().run_until([&] { return previews().size() == 1 && previews()[0] != first; }, 10s));
    const std::string second = previews()[0];
    EXPECT_THAT(second, ::testing::StartsWith("overlay-preview-draft-"));
    ASSERT_TRUE(wait_loaded(second));
    // eval answers JSON, hence the quoted "\"Draft\"".
    EXPECT_EQ(eval(second, "return new URLSearchParams(location.search).get('name');").value_or(""), "\"Draft\"");

    auto ribbon = draft;
    ribbon["name_position"] = "Ribbon";
    // "Ribbon" is not an accepted name_position. The rejection arrives as its JSON text, and the
    // second preview stays as it was.
    EXPECT_EQ(page_call("preview_glow_style", {{"style", ribbon}, {"name", nullptr}})["error"],
              R"({"kind":"InvalidGlowStyle","message":"invalid name_position: Ribbon"})");
    EXPECT_EQ(previews(), std::vector<std::string>{second});

    EXPECT_EQ(page_call("stop_preview", nlohmann::json::object()), (nlohmann::json{{"ok", nullptr}}));
    // The window goes after the call returns, so the test waits for it.
    EXPECT_TRUE(app().run_until([] { return previews().empty(); }, 10s));
    EXPECT_EQ(count(pool, "firings"), 0);
    EXPECT_EQ(count(pool, "stats_daily"), 0);
    (void)app().close("settings");
}

}  // namespace
}  // namespace vorlix::testing
