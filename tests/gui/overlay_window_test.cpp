// Glow windows as the X server sees them: dock type, covering the monitor, clicks passing
// through to the window below, and on a screen without a compositor a visible shape cut to
// the bands that are drawn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gui_support.hpp"
#include "overlay/window.hpp"

const vorlix::shell::AssetTable& gui_test_pages();

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The glow window options the overlay builds, on the harness page and with a title the
// test can find the window by (glow windows proper have none).
shell::WindowSpec glow_spec(const std::string& label, const std::string& edges_json) {
    GlowStyle style;
    style.edges = edges_json;
    style.size_px = 100;
    style.color = "#ff0000";
    style.opacity = 1.0;
    style.completion_effect = "none";
    style.name_position = "off";
    shell::WindowSpec spec = overlay::overlay_window_spec(label, style, "");
    spec.url = "/harness/";
    spec.title = label;
    return spec;
}

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override { serve_assets(&gui_test_pages()); }
    void TearDown() override {
        for (const auto& label : opened_) (void)app().close(label);
        app().run_until([] { return false; }, 100ms);
    }
    void open_glow(const shell::WindowSpec& spec) {
        ASSERT_TRUE(app().build_window(spec));
        opened_.push_back(spec.label);
        ASSERT_TRUE(app().set_position(spec.label, 0, 0));
        ASSERT_TRUE(app().set_size(spec.label, 1280, 1024));
        ASSERT_TRUE(app().set_dock_type_hint(spec.label));
        ASSERT_TRUE(wait_loaded(spec.label));
        ASSERT_TRUE(app().show(spec.label));
        ASSERT_TRUE(app().make_click_through(spec.label));
        app().run_until([] { return false; }, 300ms);
    }
    std::vector<std::string> opened_;
};

TEST_F(OverlayWindow, IsADockOverTheMonitorThatClicksPassThrough) {
    // A page underneath that counts the clicks it receives.
    shell::WindowSpec below;
    below.label = "settings";
    below.url = "/harness/";
    below.title = "below";
    below.decorations = false;
    ASSERT_TRUE(app().build_window(below));
    opened_.push_back("settings");
    ASSERT_TRUE(app().set_position("settings", 0, 0));
    ASSERT_TRUE(app().set_size("settings", 1280, 1024));
    ASSERT_TRUE(wait_loaded("settings"));
    ASSERT_TRUE(app().show("settings"));
    app().run_until([] { return false; }, 300ms);

    open_glow(glow_spec("overlay-1-2-m0", R"(["top"])"));
    const std::string id = visible_window_id("overlay-1-2-m0");
    ASSERT_FALSE(id.empty());
    EXPECT_THAT(command_output("xprop -id " + id + " _NET_WM_WINDOW_TYPE"), HasSubstr("_NET_WM_WINDOW_TYPE_DOCK"));
    const std::string geometry = command_output("xdotool getwindowgeometry " + id);
    EXPECT_THAT(geometry, HasSubstr("Position: 0,0"));
    EXPECT_THAT(geometry, HasSubstr("Geometry: 1280x1024"));

    command_output("xdotool mousemove 640 512 click 1");
    ASSERT_TRUE(app().run_until([] { return eval("settings", "return window.clicks.length;").value_or("") == "1"; }, 5s))
        << "the click did not reach the window below";
    EXPECT_EQ(eval("overlay-1-2-m0", "return window.clicks.length;").value_or(""), "0");
}

TEST_F(OverlayWindow, WithoutACompositorOnlyTheBandsAreVisible) {
    // Xvfb alone composites nothing.
    open_glow(glow_spec("overlay-3-4-m0", R"(["bottom"])"));
    const std::string id = visible_window_id("overlay-3-4-m0");
    ASSERT_FALSE(id.empty());
    // A 100-pixel band along the bottom, nothing above it.
    EXPECT_THAT(command_output("xwininfo -shape -id " + id), HasSubstr("Window shape extents:  1280x100+0+924"));
}

}  // namespace
}  // namespace vorlix::testing
