// Planning the glow windows: the settings it reads, the monitor it picks in the single mode,
// the outer-edge test of the extend mode, and the log line of every successful plan. The
// settings live in a real database; the monitor layouts come from a stand-in shell.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "overlay/monitors.hpp"
#include "overlay/plan.hpp"
#include "settings_store.hpp"
#include "fake_shell.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using overlay::Rect;
using overlay::WindowPlan;
using shell::Monitor;
using testing::FakeShell;
using testing::LogCapture;
using testing::TempDir;

// The planning line alone: the monitor queries' own lines are switched off.
constexpr std::string_view kOnlyPlan = "vorlix_lib::overlay=info,vorlix_lib::overlay::monitors=off";

// Builds a monitor whose work area is exactly its bounds, at scale 1.0.
Monitor monitor(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
    return Monitor{std::move(name), w, h, x, y, shell::WorkArea{x, y, w, h}, 1.0};
}

// Only the edges text varies between tests; the other fields are fixed, so whole plans, styles
// included, can be compared.
GlowStyle style_with_edges(std::string edges) {
    GlowStyle s;
    s.id = 3;
    s.edges = std::move(edges);
    s.size_px = 24;
    s.color = "#ff8800";
    s.opacity = 0.8;
    s.completion_effect = "fade";
    s.name_position = "top";
    return s;
}

std::string plan_line(std::string_view mode, std::string_view target, std::size_t count) {
    // The expected planning line; the target appears as debug_optional writes it, None when none
    // is stored.
    return fmt::format(" INFO overlay: plan_windows mode={} target={} -> {} window(s)", mode, target, count);
}

sql::Pool open_db(const TempDir& dir) {
    // Throws on a failed init, with the error chain as its message, so the fixture member below
    // never holds an unopened pool.
    auto pool = db::init_db(dir.path());
    if (!pool) throw std::runtime_error(pool.error().chain());
    return std::move(*pool);
}

class PlanTest : public ::testing::Test {
protected:
    // The stored JSON text of a setting, as the settings page writes it.
    void store(std::string_view key, std::string_view json_text) {
        // The text goes in as given, not JSON-encoded, so cases can store malformed values.
        ASSERT_TRUE(pool.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                                 {sql::bind(key), sql::bind(json_text)}));
    }

    TempDir dir;
    sql::Pool pool = open_db(dir);
    FakeShell app;
};

// Three equal monitors in a row: kA's right edge at x 1920 meets kB's left, and kB's right at 3840
// meets kC's left.
const Monitor kA = monitor("DP-1", 1920, 1080, 0, 0);
const Monitor kB = monitor("HDMI-1", 1920, 1080, 1920, 0);
const Monitor kC = monitor("eDP-1", 1920, 1080, 3840, 0);

TEST_F(PlanTest, ReadSettingDecodesOneJsonStringOnly) {
    struct Case {
        std::optional<std::string> stored;  // nullopt: no row
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {R"("extend")", "extend"},
        {" \t\r\n\"duplicate\"\n ", "duplicate"},
        {R"("")", ""},
        {R"("DP-\"1\\ \u00e9")", "DP-\"1\\ \xc3\xa9"},
        {"null", std::nullopt},
        {"42", std::nullopt},
        {"true", std::nullopt},
        {R"(["extend"])", std::nullopt},
        {R"({"mode":"extend"})", std::nullopt},
        {"", std::nullopt},
        {"extend", std::nullopt},
        {"'extend'", std::nullopt},
        {R"("extend)", std::nullopt},
        {R"("extend" "single")", std::nullopt},
        {R"("extend",)", std::nullopt},
        {R"("extend" // note)", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(pool.execute("DELETE FROM settings WHERE key = 'monitor_mode'"));
        if (c.stored) store("monitor_mode", *c.stored);
        EXPECT_EQ(settings::read_string(pool, settings::kMonitorMode), c.expected) << c.stored.value_or("<no row>");
    }
}

TEST_F(PlanTest, ReadSettingTurnsADatabaseFailureIntoUnset) {
    store("monitor_mode", R"("extend")");
    ASSERT_EQ(settings::read_string(pool, settings::kMonitorMode), "extend");
    // Dropping the table makes the read fail; the failure comes back as nullopt, the same as no
    // row.
    ASSERT_TRUE(pool.execute("DROP TABLE settings"));
    EXPECT_EQ(settings::read_string(pool, settings::kMonitorMode), std::nullopt);
}

// Everything that is not exactly "extend" or "duplicate" is the single mode, and the log
// shows the mode as it was read.
TEST_F(PlanTest, SingleModeForAnyOtherModeValue) {
    struct Case {
        std::optional<std::string> stored;
        std::string logged_mode;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "single"},  {"null", "single"},         {"7", "single"},
        {R"("single")", "single"}, {R"("Extend")", "Extend"},  {R"("duplicate ")", "duplicate "},
        {R"("")", ""},             {R"("mirror")", "mirror"},
    };
    // The edges text is not JSON, yet single mode passes the style on unchanged.
    const GlowStyle style = style_with_edges("not json at all");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<no row>"));
        LogCapture log(kOnlyPlan);
        FakeShell shell;
        shell.all = std::vector<Monitor>{kA, kB};
        // kB is the primary here, so a plan on kB shows that the primary was picked over the first
        // listed monitor.
        shell.primary_answer = std::optional<Monitor>{kB};
        ASSERT_TRUE(pool.execute("DELETE FROM settings WHERE key = 'monitor_mode'"));
        if (c.stored) store("monitor_mode", *c.stored);

        const auto plans = overlay::plan_windows(shell, pool, style);
        ASSERT_TRUE(plans) << plans.error().chain();
        EXPECT_EQ(*plans, (std::vector<WindowPlan>{{"m0", kB, style}}));
        // The mode is logged as read, so unset or non-string values show single, while Extend,
        // "duplicate " with its space, the empty text and mirror show their own text.
        EXPECT_EQ(log.messages(), std::vector<std::string>{plan_line(c.logged_mode, "None", 1)});
    }
}

TEST_F(PlanTest, SingleModeResolvesTheTarget) {
    const std::string key_a = overlay::monitor_key(kA);
    const Monitor moved_a = monitor("DP-1", 1920, 1080, 0, 1);
    struct Case {
        std::string what;
        std::optional<std::string> stored;  // the monitor_target row's text; nullopt: no row
        Result<std::vector<Monitor>> all;
        Monitor expected;
        std::size_t questions;  // monitor questions asked of the shell
    };
    // monitor_key includes name, size and position, and matching is exact, so a one-pixel move or
    // a different letter case misses. A stored key found in the list costs one list question; a
    // miss, an empty list or a failed list adds the primary question, two in all. An empty string
    // still counts as a target and is looked up.
    const std::vector<Case> cases = {
        // Without a target the list is never asked for: one primary question only.
        {"no row", std::nullopt, std::vector<Monitor>{kA, kB}, kB, 1},
        {"null", "null", std::vector<Monitor>{kA, kB}, kB, 1},
        {"not a string", "17", std::vector<Monitor>{kA, kB}, kB, 1},
        {"connected", nlohmann::json(key_a).dump(), std::vector<Monitor>{kA, kB}, kA, 1},
        {"connected second", nlohmann::json(overlay::monitor_key(kC)).dump(), std::vector<Monitor>{kA, kB, kC}, kC,
         1},
        {"no longer connected", nlohmann::json(key_a).dump(), std::vector<Monitor>{kB, kC}, kB, 2},
        {"moved since it was stored", nlohmann::json(key_a).dump(), std::vector<Monitor>{moved_a, kB}, kB, 2},
        {"empty text", R"("")", std::vector<Monitor>{kA, kB}, kB, 2},
        {"case differs", nlohmann::json("dp-1@1920x1080+0,0").dump(), std::vector<Monitor>{kA, kB}, kB, 2},
        {"list fails", nlohmann::json(key_a).dump(), fail("display gone"), kB, 2},
        {"list empty", nlohmann::json(key_a).dump(), std::vector<Monitor>{}, kB, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeShell shell;
        shell.all = c.all;
        shell.primary_answer = std::optional<Monitor>{kB};
        ASSERT_TRUE(pool.execute("DELETE FROM settings WHERE key = 'monitor_target'"));
        if (c.stored) store("monitor_target", *c.stored);

        const auto plans = overlay::plan_windows(shell, pool, style_with_edges(R"(["top"])"));
        ASSERT_TRUE(plans) << plans.error().chain();
        ASSERT_EQ(plans->size(), 1u);
        EXPECT_EQ((*plans)[0].label, "m0");
        EXPECT_EQ((*plans)[0].monitor, c.expected);
        // shell.queried holds one entry per monitor question asked.
        EXPECT_EQ(shell.queried.size(), c.questions);
    }
}

TEST_F(PlanTest, SingleModeFailsOnlyWhenNoPrimaryMonitorIsFound) {
    LogCapture log(kOnlyPlan);
    store("monitor_target", nlohmann::json(overlay::monitor_key(kA)).dump());
    // Both the list and the primary fail: the target lookup falls back to the primary, and the
    // primary's failure becomes the fixed error below rather than the shell's text.
    app.all = fail("display gone");
    app.primary_answer = fail("display gone");

    const auto plans = overlay::plan_windows(app, pool, style_with_edges(R"(["top"])"));
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error(), Error("no monitors available"));
    EXPECT_TRUE(log.messages().empty());  // a failed plan logs nothing of its own

    // The target is resolved the same way when asked directly.
    const auto direct = overlay::resolve_target(app, overlay::monitor_key(kA));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), Error("no monitors available"));
}

TEST_F(PlanTest, MultiMonitorModesReturnTheListError) {
    struct Failure {
        std::string what;
        std::vector<std::string> labels;
        Result<std::vector<Monitor>> all;
        std::string error;
    };
    // In these modes there is no fallback: a shell with no window labels, a failed list (its text
    // wrapped after "available_monitors failed:") and an empty list each end the plan with an
    // error.
    const std::vector<Failure> failures = {
        {"no window", {}, std::vector<Monitor>{kA}, "no webview window to query monitors from"},
        {"list fails", {"settings"}, fail("display gone"), "available_monitors failed: display gone"},
        {"list empty", {"settings"}, std::vector<Monitor>{}, "no monitors available"},
    };
    for (const std::string mode : {"extend", "duplicate"}) {
        // Each mode is stored over the last, since store replaces the row.
        store("monitor_mode", nlohmann::json(mode).dump());
        for (const auto& f : failures) {
            SCOPED_TRACE(mode + ": " + f.what);
            LogCapture log(kOnlyPlan);
            FakeShell shell;
            shell.labels = f.labels;
            shell.all = f.all;
            shell.primary_answer = std::optional<Monitor>{kA};  // never used: no fallback here

            const auto plans = overlay::plan_windows(shell, pool, style_with_edges(R"(["top"])"));
            ASSERT_FALSE(plans);
            EXPECT_EQ(plans.error(), Error(f.error));
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST_F(PlanTest, DuplicateModeGivesEveryMonitorTheWholeStyle) {
    store("monitor_mode", R"("duplicate")");
    // The edges text is passed on as it is, even when it does not decode.
    for (const std::string edges : {R"(["top", "left"])", "[]", "[top", "{\"a\":1}"}) {
        SCOPED_TRACE(edges);
        LogCapture log(kOnlyPlan);
        FakeShell shell;
        shell.all = std::vector<Monitor>{kA, kB};
        const GlowStyle style = style_with_edges(edges);

        const auto plans = overlay::plan_windows(shell, pool, style);
        ASSERT_TRUE(plans) << plans.error().chain();
        // Each monitor gets a window in list order, m0 then m1, with the style exactly as given,
        // undecoded edges included.
        EXPECT_EQ(*plans, (std::vector<WindowPlan>{{"m0", kA, style}, {"m1", kB, style}}));
        EXPECT_EQ(log.messages(), std::vector<std::string>{plan_line("duplicate", "None", 2)});
    }
}

TEST_F(PlanTest, ExtendModeGlowsAlongTheOuterEdgesOnly) {
    struct Kept {
        std::string label;
        std::size_t monitor;  // index into the case's layout
        std::string edges;
    };
    struct Case {
        std::string what;
        std::vector<Monitor> layout;
        std::string edges;
        std::vector<Kept> expected;
    };
    const Monitor top_left = monitor("DP-1", 1920, 1080, 0, 0);
    // corner meets top_left only at the point (1920,1080).
    const Monitor corner = monitor("HDMI-1", 1920, 1080, 1920, 1080);
    const Monitor below = monitor("HDMI-1", 1920, 1080, 0, 1080);
    const Monitor mirror = monitor("HDMI-1", 1920, 1080, 0, 0);
    // small_above spans x 1000 to 1800 with its bottom at y 0, along part of top_left's top edge.
    const Monitor small_above = monitor("eDP-1", 800, 600, 1000, -600);
    // left_of_origin ends at x 0, where top_left begins, and they share y 0 to 1024.
    const Monitor left_of_origin = monitor("DP-2", 1280, 1024, -1280, 0);
    // Zero-height monitors at one place touch along top and bottom: only a different key
    // makes them neighbours.
    const Monitor flat = monitor("VIRTUAL-1", 100, 0, 0, 0);
    const Monitor flat_other = monitor("VIRTUAL-2", 100, 0, 0, 0);
    const std::string all4 = R"(["top","bottom","left","right"])";
    // Rules the table pins: an edge is dropped when a monitor with a different key touches it
    // exactly along a stretch of positive length; a monitor with no edges left gets no window, but
    // labels keep the list index, as m2 shows; names other than the four lower-case ones always
    // stay; unreadable edges text yields no windows while the plan still succeeds; kept edges are
    // written back as compact JSON in the asked order.
    const std::vector<Case> cases = {
        {"one monitor keeps every edge", {kA}, R"([ "top", "bottom" ,"left", "right" ])", {{"m0", 0, all4}}},
        {"empty edge list", {kA, kB}, "[]", {}},
        {"malformed edges", {kA, kB}, R"(["top",)", {}},
        {"edges not a list", {kA}, R"("top")", {}},
        {"edges an object", {kA}, R"({"top":true})", {}},
        {"an edge that is not a string", {kA}, R"(["top",1])", {}},
        {"the A/B example", {kA, kB}, R"(["top","left","right"])",
         {{"m0", 0, R"(["top","left"])"}, {"m1", 1, R"(["top","right"])"}}},
        {"three in a row, the middle keeps nothing", {kA, kB, kC}, R"(["left","right"])",
         {{"m0", 0, R"(["left"])"}, {"m2", 2, R"(["right"])"}}},
        {"duplicate names stay duplicates", {kA, kB}, R"(["top","top"])",
         {{"m0", 0, R"(["top","top"])"}, {"m1", 1, R"(["top","top"])"}}},
        {"unknown and capitalised names always stay", {top_left, below}, R"(["Top","bottom","glow","top"])",
         {{"m0", 0, R"(["Top","glow","top"])"}, {"m1", 1, R"(["Top","bottom","glow"])"}}},
        {"touching only at a corner hides nothing", {top_left, corner}, R"(["top","left","right"])",
         {{"m0", 0, R"(["top","left","right"])"}, {"m1", 1, R"(["top","left","right"])"}}},
        {"mirrored with different names", {top_left, mirror}, all4, {{"m0", 0, all4}, {"m1", 1, all4}}},
        {"identical monitors leave each other out", {kA, kA}, all4, {{"m0", 0, all4}, {"m1", 1, all4}}},
        {"a twin with the same key hides nothing", {flat, flat}, R"(["top","bottom"])",
         {{"m0", 0, R"(["top","bottom"])"}, {"m1", 1, R"(["top","bottom"])"}}},
        {"flat monitors with different keys hide each other", {flat, flat_other}, R"(["top","bottom"])", {}},
        {"a neighbour along part of an edge drops all of it", {top_left, small_above}, all4,
         {{"m0", 0, R"(["bottom","left","right"])"}, {"m1", 1, R"(["top","left","right"])"}}},
        {"left of the origin", {left_of_origin, top_left}, R"(["left","right"])",
         {{"m0", 0, R"(["left"])"}, {"m1", 1, R"(["right"])"}}},
        {"stacked, only bottom asked", {top_left, below}, R"(["bottom"])", {{"m1", 1, R"(["bottom"])"}}},
    };
    store("monitor_mode", R"("extend")");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(kOnlyPlan);
        FakeShell shell;
        shell.all = c.layout;
        const GlowStyle style = style_with_edges(c.edges);

        const auto plans = overlay::plan_windows(shell, pool, style);
        ASSERT_TRUE(plans) << plans.error().chain();
        std::vector<WindowPlan> expected;
        for (const auto& k : c.expected) {
            GlowStyle kept = style;
            // Each expected plan is the case style with only the edges text replaced by what that
            // monitor keeps.
            kept.edges = k.edges;
            expected.push_back({k.label, c.layout[k.monitor], kept});
        }
        EXPECT_EQ(*plans, expected);
        // The logged count is the number of windows kept, zero included.
        EXPECT_EQ(log.messages(), std::vector<std::string>{plan_line("extend", "None", expected.size())});
    }
}

TEST(Plan, OuterEdgeNeedsAnExactTouchAlongAStretch) {
    // own spans x and y from 0 to 100; each case places one neighbour and asks whether the named
    // edge survives.
    const Rect own{0, 0, 100, 100};
    struct Case {
        std::string edge;
        Rect other;
        bool outer;
    };
    // An edge is hidden only when the neighbour's facing side lies exactly on it and the two
    // overlap along it by at least one pixel: {99,-100} shares x 99 to 100 and hides the top,
    // while {100,-100} shares only the point 100 and does not. Names other than the four
    // lower-case ones are never hidden.
    const std::vector<Case> cases = {
        {"top", {0, -100, 100, 100}, false},
        {"top", {-50, -100, 100, 100}, false},   // partly above
        {"top", {0, -101, 100, 100}, true},      // a one-pixel gap
        {"top", {0, -99, 100, 100}, true},       // a one-pixel overlap
        {"top", {100, -100, 100, 100}, true},    // only the corner
        {"top", {-100, -100, 100, 100}, true},   // only the other corner
        {"top", {99, -100, 100, 100}, false},    // one shared pixel is enough
        {"bottom", {0, 100, 100, 100}, false},
        {"bottom", {0, 101, 100, 100}, true},
        {"bottom", {100, 100, 100, 100}, true},
        {"left", {-100, 0, 100, 100}, false},
        {"left", {-100, 99, 100, 100}, false},
        {"left", {-100, 100, 100, 100}, true},
        {"left", {-99, 0, 100, 100}, true},
        {"right", {100, 0, 100, 100}, false},
        {"right", {100, -100, 100, 100}, true},
        {"right", {101, 0, 100, 100}, true},
        {"right", {-100, 0, 100, 100}, true},    // a left neighbour hides no right edge
        {"top", {0, 100, 100, 100}, true},       // nor does one below hide the top
        {"Top", {0, -100, 100, 100}, true},
        {"RIGHT", {100, 0, 100, 100}, true},
        {"", {0, -100, 100, 100}, true},
        {"top", {0, -100, 0, 100}, true},        // a zero-width neighbour shares no stretch
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlay::is_outer_edge(c.edge, own, {c.other}), c.outer)
            << c.edge << " against (" << c.other.x << ", " << c.other.y << ", " << c.other.w << ", " << c.other.h
            << ")";
    }
    // With no other monitors every edge is outer.
    EXPECT_TRUE(overlay::is_outer_edge("top", own, {}));
    // One hiding neighbour among many is enough.
    EXPECT_FALSE(overlay::is_outer_edge("top", own, {{500, 500, 10, 10}, {0, -10, 10, 10}, {-500, 0, 10, 10}}));
}

TEST(Plan, OuterEdgeSumsAreThirtyTwoBit) {
    constexpr std::int32_t kMax = INT32_MAX;
    constexpr std::int32_t kMin = INT32_MIN;
    struct Case {
        std::string what;
        std::string edge;
        Rect own;
        Rect other;
        bool outer;
    };
    // Sums such as x + w are 32-bit and wrap. In the right-edge wrap case own x is kMax - 99, so x
    // + w is kMax + 1, which wraps to kMin, where the neighbour starts, and the edge is hidden. In
    // the lost-overlap case own's right end wraps to kMin while the neighbour starts at kMax - 49,
    // so the shared stretch is empty.
    const std::vector<Case> cases = {
        {"right edge ending exactly at the maximum", "right", {kMax - 200, 0, 100, 100}, {kMax - 100, 0, 100, 100},
         false},
        {"left neighbour ending exactly at the maximum", "left", {kMax - 100, 0, 100, 100},
         {kMax - 200, 0, 100, 100}, false},
        {"bottom ending at the maximum", "bottom", {0, kMax - 200, 100, 100}, {0, kMax - 100, 100, 100}, false},
        // x + w wraps to the minimum, where the neighbour starts.
        {"right edge wrapping around", "right", {kMax - 99, 0, 100, 100}, {kMin, 0, 100, 100}, false},
        {"top with a wrapped neighbour bottom", "top", {0, kMin, 100, 100}, {0, kMax - 99, 100, 100}, false},
        // Both ends wrap, so the shared stretch is empty and the edge stays.
        {"overlap lost to the wrap", "top", {kMax - 99, 0, 100, 100}, {kMax - 49, -100, 100, 100}, true},
        // A width past the signed range counts as negative: no stretch is shared.
        {"width past the signed range", "top", {0, 0, static_cast<std::int32_t>(3'000'000'000u), 100},
         {0, -100, 100, 100}, true},
    };
    // The width of 3,000,000,000 converts to -1,294,967,296 as a 32-bit value, so own's right end
    // lies before its left along x.
    for (const auto& c : cases) {
        EXPECT_EQ(overlay::is_outer_edge(c.edge, c.own, {c.other}), c.outer) << c.what;
    }
}

TEST(Plan, DebugOptionalEscapesLikeTheLog) {
    struct Case {
        std::optional<std::string> value;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "None"},
        {"", R"(Some(""))"},
        {"DP-1@1920x1080+-1920,0", R"(Some("DP-1@1920x1080+-1920,0"))"},
        {"a\"b\\c", R"(Some("a\"b\\c"))"},
        {"n\nr\rt\t", R"(Some("n\nr\rt\t"))"},
        {std::string("z\0z", 3), R"(Some("z\0z"))"},
        {"\x01\x1b\x1f\x7f", R"(Some("\u{1}\u{1b}\u{1f}\u{7f}"))"},
        {"\xc2\x85", R"(Some("\u{85}"))"},
        {"'\xc3\xa9\xc2\xa0 ", "Some(\"'\xc3\xa9\xc2\xa0 \")"},  // quotes, accents, no-break space as they are
    };
    for (const auto& c : cases) EXPECT_EQ(overlay::debug_optional(c.value), c.shown) << c.shown;
}

TEST_F(PlanTest, LogLineShowsModeTargetAndCount) {
    LogCapture log(kOnlyPlan);
    // The name holds a quote and a backslash, so the logged target must show them escaped, while
    // the stored key still matches the monitor.
    const Monitor odd = monitor("DP-\"1\\", 1920, 1080, 0, 0);
    app.all = std::vector<Monitor>{odd, kB};
    store("monitor_mode", R"("single")");
    store("monitor_target", nlohmann::json(overlay::monitor_key(odd)).dump());

    const auto plans = overlay::plan_windows(app, pool, style_with_edges(R"(["top"])"));
    ASSERT_TRUE(plans) << plans.error().chain();
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].monitor, odd);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  R"( INFO overlay: plan_windows mode=single target=Some("DP-\"1\\@1920x1080+0,0") -> 1 window(s))"});

    // The target is read, and shown, in every mode.
    LogCapture extend_log(kOnlyPlan);
    store("monitor_mode", R"("extend")");
    // The stored JSON escape decodes to a real newline, which the log writes back as \n; no
    // monitor has this key, yet extend mode still plans odd's left edge and kB's right, two
    // windows.
    store("monitor_target", "\"gone\\nmonitor\"");
    ASSERT_TRUE(overlay::plan_windows(app, pool, style_with_edges(R"(["left","right"])")));
    EXPECT_EQ(extend_log.messages(),
              std::vector<std::string>{R"( INFO overlay: plan_windows mode=extend target=Some("gone\nmonitor") -> 2 window(s))"});
}

TEST(Plan, PerMonitorStepsKeepLabelsByListIndex) {
    const GlowStyle style = style_with_edges(R"(["left", "right"])");
    const std::vector<Monitor> row{kA, kB, kC};
    // kB, in the middle, keeps neither edge, so no plan is made.
    EXPECT_EQ(overlay::plan_extend_monitor(1, kB, row, {"left", "right"}, style), std::nullopt);
    const auto last = overlay::plan_extend_monitor(12, kC, row, {"left", "right"}, style);
    ASSERT_TRUE(last);
    // The label comes from the index passed in, not from the monitor's place in the row.
    EXPECT_EQ(last->label, "m12");
    EXPECT_EQ(last->style.edges, R"(["right"])");
    EXPECT_EQ(last->monitor, kC);

    const auto dup = overlay::plan_duplicate_monitor(10, kB, style);
    EXPECT_EQ(dup, (WindowPlan{"m10", kB, style}));

    // kB is in the row but does not hide itself; kC hides both right entries and kA the left,
    // leaving top.
    EXPECT_EQ(overlay::outer_edges(kB, row, {"right", "top", "left", "right"}),
              (std::vector<std::string>{"top"}));
}

}  // namespace
}  // namespace vorlix
