// A firing's glow end to end on a real X server: planned, built and shown by the overlay
// flow, drawn by the real overlay page, then dismissed with its effect and closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "gui_support.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_pages.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Class lists without the framework's scoping class.
std::vector<std::string> classes(const std::string& label, const std::string& selector) {
    auto r = eval(label, "return Array.from(document.querySelectorAll('" + selector + "')).map(e => Array.from(e.classList).filter(c => !c.startsWith('svelte-')).join(' '));");
    if (!r) return {r.error().chain()};
    return nlohmann::json::parse(*r).get<std::vector<std::string>>();
}

TEST(Glow, FiringShowsThePageAndADismissalClosesIt) {
    TempDir tmp;
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(pool->execute(
        "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, completion_effect, fade_out_ms, name_position) "
        "VALUES ('[\"top\",\"left\"]', 100, '#ff0000', 1.0, 0, 'flash', 200, 'ribbon')"));
    ASSERT_TRUE(pool->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "VALUES ('Tea', '* * * * *', 2, 't', 't')"));
    ASSERT_TRUE(pool->execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2026-12-15T10:00:00+00:00')"));

    app().set_assets(&embedded_pages());
    // Monitors are asked through a window; in the program the settings window is always there.
    config::WindowConfig settings;
    settings.label = "settings";
    settings.url = "/settings/";
    settings.title = "settings";
    settings.visible = false;
    ASSERT_TRUE(app().create_window(settings));
    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    auto shown = on_worker(rt, [&] { return overlay::spawn_for_firing(rt, state, app(), *pool, 1, 1); });
    ASSERT_TRUE(shown) << shown.error().chain();

    std::vector<std::string> labels;
    {
        auto active = state->active.lock();
        ASSERT_EQ(active->count(1), 1u);
        labels = active->at(1).labels;
    }
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_TRUE(labels[0].starts_with("overlay-1-")) << labels[0];
    EXPECT_TRUE(labels[0].ends_with("-m0")) << labels[0];
    ASSERT_TRUE(wait_loaded(labels[0]));

    // Bands along the listed edges only, and the name ribbon on those edges only.
    ASSERT_TRUE(app().run_until([&] { return classes(labels[0], ".glow").size() == 2; }, 10s));
    EXPECT_THAT(classes(labels[0], ".glow"), UnorderedElementsAre("glow glow-top", "glow glow-left"));
    EXPECT_THAT(classes(labels[0], ".ribbon"),
                UnorderedElementsAre("label ribbon ribbon-top", "label ribbon ribbon-left"));
    EXPECT_TRUE(classes(labels[0], ".effect").empty());

    auto dismissed = on_worker(rt, [&] { return overlay::dismiss(rt, app(), *state, *pool, std::nullopt, "shortcut"); });
    ASSERT_TRUE(dismissed) << dismissed.error().chain();
    ASSERT_TRUE(dismissed->has_value());
    EXPECT_EQ((*dismissed)->firing_id, 1);

    // The page plays its effect, then the window goes.
    EXPECT_TRUE(app().run_until([&] { return classes(labels[0], ".effect-flash").size() == 1; }, 5s));
    EXPECT_TRUE(app().run_until([&] { return !app().has_window(labels[0]); }, 10s));

    auto conn = *pool->acquire();
    auto method = conn->fetch_one<std::string>("SELECT dismissal_method FROM firings WHERE id = 1", {},
                                               [](const sql::Row& r) { return r.get_text("dismissal_method"); });
    EXPECT_EQ(method.value_or(""), "shortcut");
    auto completed = conn->fetch_one<std::int64_t>("SELECT SUM(completed_count) FROM stats_daily", {},
                                                   [](const sql::Row& r) { return r.first_i64(); });
    EXPECT_EQ(completed.value_or(0), 1);
    (void)app().close("settings");
}

}  // namespace
}  // namespace vorlix::testing
