// The overlay page's query string, the overlay window options, and building a glow window
// and making it click-through against a recording shell.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "overlay/window.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using overlay::build_overlay_window;
using overlay::overlay_query;
using overlay::overlay_url;
using overlay::overlay_window_spec;
using testing::FakeShell;
using testing::LogCapture;

// Only this module's lines are captured.
constexpr std::string_view kOnlyWindow = "vorlix_lib::overlay::window=trace";

// The seeded default style: the example of the overlay page's query.
GlowStyle default_style() {
    GlowStyle s;
    s.id = 1;
    // The edges are JSON array text; the query percent-encodes it, so ["top"] becomes
    // %5B%22top%22%5D.
    s.edges = R"(["top"])";
    s.size_px = 120;
    s.color = "#8AB4F8";
    s.opacity = 0.6;
    s.pulse = 0;
    s.completion_effect = "none";
    s.fade_in_ms = 250;
    s.fade_out_ms = 250;
    s.name_position = "off";
    return s;
}

// Parameter order is fixed: color, size, opacity, edges, pulse, fade_in_ms, fade_out_ms, effect. A
// # becomes %23, and opacity always carries three decimals, so 0.6 is written 0.600; name
// parameters follow only where the cases below add them.
constexpr std::string_view kDefaultQuery =
    "color=%238AB4F8&size=120&opacity=0.600&edges=%5B%22top%22%5D&pulse=0&fade_in_ms=250&fade_out_ms=250&effect=none";

TEST(OverlayWindow, QueryStringFollowsTheStyleAndTheName) {
    struct Case {
        std::string what;
        void (*change)(GlowStyle&);
        std::string name;
        std::string query;
    };
    // Rules the cases pin: name and name_position are appended unless the position is exactly
    // "off", so "Off" still shows the name; an empty name is still written as name=; name_color
    // follows the position only when non-empty; pulse is written as 1 only for 1, any other value
    // as 0.
    const std::vector<Case> cases = {
        {"the default style", [](GlowStyle&) {}, "", std::string(kDefaultQuery)},
        {"name position off hides a given name", [](GlowStyle&) {}, "Stand up", std::string(kDefaultQuery)},
        {"ribbon with an empty name", [](GlowStyle& s) { s.name_position = "ribbon"; }, "",
         std::string(kDefaultQuery) + "&name=&name_position=ribbon"},
        {"an empty name colour is left out",
         [](GlowStyle& s) {
             s.name_position = "edge-center";
             s.name_color = "";
         },
         "Tea", std::string(kDefaultQuery) + "&name=Tea&name_position=edge-center"},
        {"a name colour follows the position",
         [](GlowStyle& s) {
             s.name_position = "corner-tl";
             s.name_color = "#FFFFFF";
         },
         "Tea", std::string(kDefaultQuery) + "&name=Tea&name_position=corner-tl&name_color=%23FFFFFF"},
        {"off is matched exactly", [](GlowStyle& s) { s.name_position = "Off"; }, "Tea",
         std::string(kDefaultQuery) + "&name=Tea&name_position=Off"},
        {"a period without pulse",
         [](GlowStyle& s) {
             // A set period is written as pulse_ms right after pulse, even with pulse off.
             s.pulse = 0;
             s.pulse_period_ms = 1500;
         },
         "",
         "color=%238AB4F8&size=120&opacity=0.600&edges=%5B%22top%22%5D&pulse=0&pulse_ms=1500&fade_in_ms=250&"
         "fade_out_ms=250&effect=none"},
        {"pulse 1", [](GlowStyle& s) { s.pulse = 1; }, "",
         "color=%238AB4F8&size=120&opacity=0.600&edges=%5B%22top%22%5D&pulse=1&fade_in_ms=250&fade_out_ms=250&"
         "effect=none"},
        {"pulse 2 is written as 0", [](GlowStyle& s) { s.pulse = 2; }, "", std::string(kDefaultQuery)},
        {"opacity 0.35 and effect",
         [](GlowStyle& s) {
             s.opacity = 0.35;
             s.completion_effect = "sparkle";
         },
         "",
         "color=%238AB4F8&size=120&opacity=0.350&edges=%5B%22top%22%5D&pulse=0&fade_in_ms=250&fade_out_ms=250&"
         "effect=sparkle"},
        {"opacity 1, negative numbers, a kept-edges list",
         [](GlowStyle& s) {
             // Opacity 1 is written 1.000, negative size and fade values pass through unchanged,
             // and the comma in the edges list is encoded as %2C.
             s.opacity = 1;
             s.size_px = -8;
             s.fade_in_ms = -1;
             s.fade_out_ms = 0;
             s.edges = R"(["top","left"])";
         },
         "",
         "color=%238AB4F8&size=-8&opacity=1.000&edges=%5B%22top%22%2C%22left%22%5D&pulse=0&fade_in_ms=-1&"
         "fade_out_ms=0&effect=none"},
        {"spaces, non-ASCII letters and reserved characters in the name and colour",
         [](GlowStyle& s) {
             // Form encoding: a space becomes +, the characters *-._ stay as they are, while ~, !,
             // +, & and = are percent-escaped, and non-ASCII letters appear as their UTF-8 bytes,
             // so ü becomes %C3%BC.
             s.color = "rgb(1, 2, 3)";
             s.name_position = "ribbon";
             s.name_color = "hsl(0 0% 100%)";
         },
         "Tee trinken ü/ß *-._~!+&=",
         "color=rgb%281%2C+2%2C+3%29&size=120&opacity=0.600&edges=%5B%22top%22%5D&pulse=0&fade_in_ms=250&"
         "fade_out_ms=250&effect=none&name=Tee+trinken+%C3%BC%2F%C3%9F+*-._%7E%21%2B%26%3D&name_position=ribbon&"
         "name_color=hsl%280+0%25+100%25%29"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh default style, so one case's change cannot leak into the
        // next; the URL is the same query after a fixed /overlay/? prefix.
        GlowStyle style = default_style();
        c.change(style);
        EXPECT_EQ(overlay_query(style, c.name), c.query) << c.what;
        EXPECT_EQ(overlay_url(style, c.name), "/overlay/?" + c.query) << c.what;
    }
}

TEST(OverlayWindow, WindowOptionsAreThoseOfAGlow) {
    GlowStyle style = default_style();
    style.edges = R"(["left","bottom"])";
    style.size_px = 64;
    // The spec keeps the label as given and builds the URL from the same style and name; the band
    // width comes from size_px and the drawn edges from the decoded edges text.
    const shell::WindowSpec spec = overlay_window_spec("overlay-3-1700000000000-m1", style, "Water");
    EXPECT_EQ(spec.label, "overlay-3-1700000000000-m1");
    EXPECT_EQ(spec.url, overlay_url(style, "Water"));
    EXPECT_EQ(spec.title, "");
    // The glow window starts hidden, fixed in size, without decorations or focus, transparent,
    // always on top, off the taskbar and marked unmanaged.
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.transparent);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_FALSE(spec.focusable);
    EXPECT_TRUE(spec.skip_taskbar);
    EXPECT_TRUE(spec.unmanaged);
    EXPECT_EQ(spec.drawn_edges, (std::vector<std::string>{"left", "bottom"}));
    EXPECT_EQ(spec.band_px, 64);
}

TEST(OverlayWindow, DrawnEdgesAreThoseThePageDraws) {
    struct Case {
        std::string edges;
        std::vector<std::string> drawn;
    };
    // The list is read as written: duplicates, letter case, surrounding spaces and unknown names
    // are kept, and non-string items are skipped, as ["left",1] shows; an empty text gives no
    // edges at all, while other unreadable text falls back to top.
    const std::vector<Case> cases = {
        {R"(["top","top","Right"])", {"top", "top", "Right"}},
        {R"( [ "right" ] )", {"right"}},
        {"[]", {}},
        {R"(["middle"])", {"middle"}},
        // The page draws the top band for edges it cannot read as a list.
        {R"(["top")", {"top"}},
        {R"("top")", {"top"}},
        {R"(["left",1])", {"left"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        GlowStyle style = default_style();
        style.edges = c.edges;
        EXPECT_EQ(overlay_window_spec("l", style, "").drawn_edges, c.drawn) << c.edges;
    }
}

TEST(OverlayWindow, BuildPlacesAHiddenDockOverTheWholeMonitor) {
    LogCapture log(kOnlyWindow);
    FakeShell app;
    // A monitor left of the primary one, whose work area leaves room for a panel.
    const shell::Monitor left{"HDMI-1", 1920, 1080, -1920, 0, shell::WorkArea{-1920, 32, 1920, 1048}, 1.0};
    GlowStyle style = default_style();
    style.name_position = "ribbon";
    ASSERT_TRUE(build_overlay_window(app, "overlay-9-5-m0", left, style, "Stretch"));
    // Requests come in a fixed order: build, then place at the monitor's own origin (-1920,0, not
    // the work area's top at 32), then size to the full 1920x1080, then dock.
    EXPECT_EQ(app.requests, (std::vector<std::string>{"build overlay-9-5-m0", "position -1920,0 overlay-9-5-m0",
                                                      "size 1920x1080 overlay-9-5-m0", "dock overlay-9-5-m0"}));
    ASSERT_EQ(app.built.size(), 1u);
    EXPECT_EQ(app.built[0].url, overlay_url(style, "Stretch"));
    EXPECT_FALSE(app.built[0].visible);
    // A build that succeeds logs nothing.
    EXPECT_TRUE(log.messages().empty());
}

TEST(OverlayWindow, BuildFailsOnlyWhenTheWindowCannotBeBuilt) {
    struct Case {
        std::string failing;  // the request kind the shell refuses
        bool ok;
        std::vector<std::string> requests;
        std::vector<std::string> lines;
    };
    // Only a refused build fails the call, and then no further request is made; refused position
    // or size requests pass without a word, and a refused dock logs one warning while the build
    // still succeeds.
    const std::vector<Case> cases = {
        {"build", false, {"build w"}, {}},
        {"position", true, {"build w", "position 0,0 w", "size 800x600 w", "dock w"}, {}},
        {"size", true, {"build w", "position 0,0 w", "size 800x600 w", "dock w"}, {}},
        {"dock",
         true,
         {"build w", "position 0,0 w", "size 800x600 w", "dock w"},
         {" WARN overlay type-hint: gtk_window() failed: refused by dock"}},
    };
    const shell::Monitor m{"eDP-1", 800, 600, 0, 0, {}, 1.0};
    for (const auto& c : cases) {
        LogCapture log(kOnlyWindow);
        FakeShell app;
        // The fault hook gets each request's kind and returns a refusal text for the kind under
        // test, or nullopt to let the request through.
        app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
            if (kind == c.failing) return "refused by " + c.failing;
            return std::nullopt;
        };
        auto built = build_overlay_window(app, "w", m, default_style(), "");
        EXPECT_EQ(built.has_value(), c.ok) << c.failing;
        if (!built) {
            // The error carries a context frame naming the window, then the shell's own text.
            EXPECT_EQ(built.error().frames(), (std::vector<std::string>{"building window w", "refused by build"}));
        }
        EXPECT_EQ(app.requests, c.requests) << c.failing;
        EXPECT_EQ(log.messages(), c.lines) << c.failing;
    }
}

TEST(OverlayWindow, ClickThroughWarnsOnceWithTheStepThatFailed) {
    struct Case {
        std::optional<std::string> error;  // what the shell answers
        ErrorKind kind;
        std::vector<std::string> lines;
    };
    // Told apart by the error's kind, whatever its text says.
    const std::vector<Case> cases = {
        {std::nullopt, ErrorKind::Unspecified, {}},
        {"not realised", ErrorKind::WindowNotRealised, {" WARN overlay click-through: gdk::Window not realised post-show"}},
        {"no GDK window", ErrorKind::WindowNotRealised, {" WARN overlay click-through: gdk::Window not realised post-show"}},
        {"window w not found", ErrorKind::Unspecified, {" WARN overlay click-through: gtk_window() failed: window w not found"}},
        {"not realised", ErrorKind::Unspecified, {" WARN overlay click-through: gtk_window() failed: not realised"}},
    };
    for (const auto& c : cases) {
        LogCapture log(kOnlyWindow);
        FakeShell app;
        app.fault = [&](std::string_view kind, std::string_view) -> std::optional<std::string> {
            return kind == "click-through" ? c.error : std::nullopt;
        };
        // fault_kind sets the kind attached to a refusal; when the shell answers with no error it
        // has no effect and nothing is logged.
        app.fault_kind = c.kind;
        // Exactly one click-through request is made whatever the answer, and the outcome shows
        // only in the log lines.
        overlay::make_click_through(app, "w");
        EXPECT_EQ(app.requests, (std::vector<std::string>{"click-through w"}));
        EXPECT_EQ(log.messages(), c.lines) << c.error.value_or("(no error)");
    }
}

}  // namespace
}  // namespace vorlix
