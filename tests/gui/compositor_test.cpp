// What the user sees of a glow, read back from the screen: with a compositing manager the
// band is the style's colour fading inward and the rest of the monitor shows what lies
// below; when the compositor goes away the window is cut to its bands, so the centre never
// turns black.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "db.hpp"
#include "gui_support.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_pages.hpp"
#include "support.hpp"

extern char** environ;

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The root window as the X server holds it, which is what a compositor paints into.
Rgb pixel(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!shot) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    Rgb c{p[0], p[1], p[2]};
    g_object_unref(shot);
    return c;
}

bool near(Rgb a, Rgb b, int tolerance = 6) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) { return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")"; }

pid_t start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 0;
    return pid;
}

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

const Rgb kBackground{0x33, 0x66, 0x99};
// A column inside the band away from the corners, and a row close to the edge yet beyond
// the reach of the band's blur (which softens the outermost pixels).
constexpr int kColumn = 640;
constexpr int kEdgeRow = 10;

class Compositor : public ::testing::Test {
protected:
    void SetUp() override {
        // The compositor needs a root background pixmap to paint what lies below the windows.
        ASSERT_EQ(std::system("hsetroot -solid '#336699' >/dev/null 2>&1"), 0);
        compositor_ = start({"xcompmgr"});
        ASSERT_NE(compositor_, 0) << "xcompmgr did not start";
        ASSERT_TRUE(app().run_until(composited, 10s)) << "the screen never became composited";

        auto pool = glow_database(tmp_.path(),
                                  "edges, size_px, color, opacity, pulse, completion_effect, fade_in_ms, fade_out_ms, name_position",
                                  "'[\"top\"]', 120, '#ff0000', 1.0, 0, 'none', 0, 0, 'off'");
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_.emplace(std::move(*pool));
        ASSERT_TRUE(open_settings_window());
    }

    void TearDown() override {
        stop_compositor();
        for (const auto& label : app().window_labels()) (void)app().close(label);
        app().run_until([] { return false; }, 200ms);
        std::system("hsetroot -solid black >/dev/null 2>&1");
    }

    void stop_compositor() {
        if (compositor_ == 0) return;
        kill(compositor_, SIGTERM);
        waitpid(compositor_, nullptr, 0);
        compositor_ = 0;
        app().run_until([] { return !composited(); }, 10s);
    }

    // Shows the firing's glow through the overlay flow and waits until its page has painted.
    std::string show_glow() {
        auto shown = on_worker(rt_, [&] { return overlay::spawn_for_firing(rt_, state_, app(), *pool_, 1, 1); });
        EXPECT_TRUE(shown) << shown.error().chain();
        std::string label;
        {
            auto active = state_->active.lock();
            if (active->count(1) == 1 && active->at(1).labels.size() == 1) label = active->at(1).labels[0];
        }
        EXPECT_FALSE(label.empty());
        if (label.empty() || !wait_loaded(label)) return "";
        app().run_until([] { return pixel(kColumn, kEdgeRow).r > 200; }, 5s);
        return label;
    }

    TempDir tmp_;
    std::optional<sql::Pool> pool_;
    runtime::Runtime rt_{2};
    std::shared_ptr<overlay::OverlayState> state_ = overlay::OverlayState::create();
    pid_t compositor_ = 0;
};


TEST_F(Compositor, BandFadesInwardAndTheCentreShowsWhatLiesBelow) {
    ASSERT_FALSE(show_glow().empty());

    const Rgb edge = pixel(kColumn, kEdgeRow);
    const Rgb inner = pixel(kColumn, 60);
    const Rgb deep = pixel(kColumn, 110);
    EXPECT_TRUE(near(edge, Rgb{255, 0, 0}, 60)) << "edge " << describe(edge);
    // Redder at the edge than inside, and giving way to the background towards the band's end.
    EXPECT_GT(edge.r - edge.b, inner.r - inner.b) << describe(edge) << " then " << describe(inner);
    EXPECT_GT(inner.r - inner.b, deep.r - deep.b) << describe(inner) << " then " << describe(deep);
    EXPECT_GT(inner.b, edge.b) << "the background shows through the band's inner part";

    for (auto [x, y] : {std::pair{640, 512}, std::pair{20, 1000}, std::pair{1260, 500}})
        EXPECT_TRUE(near(pixel(x, y), kBackground)) << x << "," << y << " shows " << describe(pixel(x, y));
}

TEST_F(Compositor, WhenTheCompositorGoesTheWindowKeepsOnlyItsBand) {
    const std::string label = show_glow();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(near(pixel(640, 512), kBackground));

    stop_compositor();
    ASSERT_FALSE(composited());
    // The window is reshaped to its band: the centre shows the root background, not black.
    ASSERT_TRUE(app().run_until([] { return near(pixel(640, 512), kBackground); }, 5s))
        << "centre shows " << describe(pixel(640, 512));
    EXPECT_TRUE(near(pixel(640, 1000), kBackground)) << describe(pixel(640, 1000));
    EXPECT_TRUE(app().has_window(label));
    const Rgb edge = pixel(kColumn, kEdgeRow);
    EXPECT_GT(edge.r, 200) << "the band is still drawn: " << describe(edge);
}

}  // namespace
}  // namespace vorlix::testing
