// A firing's glow end to end on a real X server: planned, built and shown by the overlay
// flow, drawn by the real overlay page, then dismissed with its effect and closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "gui_support.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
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
    auto pool = glow_database(tmp.path(), "edges, size_px, color, opacity, pulse, completion_effect, fade_out_ms, name_position",
                              "'[\"top\",\"left\"]', 100, '#ff0000', 1.0, 0, 'flash', 200, 'ribbon'");
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(open_settings_window());
    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    auto shown = on_worker(rt, [&] { return overlay::spawn_for_firing(overlay::Context{rt, app(), state, *pool}, 1, 1); });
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

    auto dismissed = on_worker(rt, [&] { return overlay::dismiss(overlay::Context{rt, app(), state, *pool}, std::nullopt, "shortcut"); });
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

// A glow built in one of the shell's warm spare windows is the same glow: its label, its
// page and query, its bands; the spare is unlisted and replaced once taken.
TEST(Glow, ASpareWindowBecomesTheGlow) {
    TempDir tmp;
    auto pool = glow_database(tmp.path(), "edges, size_px, color, opacity, pulse, completion_effect, fade_out_ms, name_position",
                              "'[\"bottom\"]', 80, '#00ff00', 0.5, 0, 'sparkle', 0, 'off'");
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(open_settings_window());
    app().keep_spares(overlay::overlay_spare_spec());
    ASSERT_TRUE(app().run_until([] { return app().spare_count() == 1; }, 5s));
    EXPECT_THAT(app().window_labels(), ::testing::ElementsAre("settings"));

    runtime::Runtime rt(2);
    auto state = overlay::OverlayState::create();
    auto shown = on_worker(rt, [&] { return overlay::spawn_for_firing(overlay::Context{rt, app(), state, *pool}, 1, 1); });
    ASSERT_TRUE(shown) << shown.error().chain();
    EXPECT_EQ(app().spare_count(), 0u);
    std::string label;
    {
        auto active = state->active.lock();
        ASSERT_EQ(active->count(1), 1u);
        label = active->at(1).labels.at(0);
    }
    EXPECT_THAT(app().window_labels(), ::testing::ElementsAre("settings", label));
    ASSERT_TRUE(wait_loaded(label));
    auto loaded = overlay::load_reminder_with_style(*pool, 1);
    ASSERT_TRUE(loaded);
    // A glow's page always stands still, the shell moving its window's opacity.
    EXPECT_EQ(eval(label, "return location.pathname + location.search;").value_or(""),
              "\"" + overlay::overlay_url(loaded->glow_style, loaded->reminder.name) + "&still=1\"");
    // Taken in place: the document is still the one the spare loaded.
    EXPECT_EQ(eval(label, "return new URL(performance.getEntriesByType('navigation')[0].name).pathname + "
                          "new URL(performance.getEntriesByType('navigation')[0].name).search;")
                  .value_or(""),
              "\"/overlay/?still=1\"");
    ASSERT_TRUE(app().run_until([&] { return classes(label, ".glow").size() == 1; }, 10s));
    EXPECT_THAT(classes(label, ".glow"), ::testing::ElementsAre("glow glow-bottom"));
    // Replaced in the background.
    EXPECT_TRUE(app().run_until([] { return app().spare_count() == 1; }, 10s));

    // Events reach the page that took the glow: it plays the glow's effect.
    (void)on_worker(rt, [&] { return overlay::dismiss(overlay::Context{rt, app(), state, *pool}, std::nullopt, "tray"); });
    EXPECT_TRUE(app().run_until([&] { return classes(label, ".sparkle").size() == 1; }, 5s));
    EXPECT_TRUE(app().run_until([&] { return !app().has_window(label); }, 10s));
    (void)app().close("settings");
}

}  // namespace
}  // namespace vorlix::testing
