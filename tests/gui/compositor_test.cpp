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
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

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

// One column of the root window from the top edge down.
std::vector<Rgb> column(int x, int rows) {
    std::vector<Rgb> out;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, 0, 1, rows);
    if (!shot) return out;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    for (int y = 0; y < rows; ++y) out.push_back({p[y * stride], p[y * stride + 1], p[y * stride + 2]});
    g_object_unref(shot);
    return out;
}

// How much of `colour` covers the background in `px`, read from the channels in which the
// two differ enough to tell.
double coverage(Rgb px, Rgb colour) {
    double sum = 0;
    int used = 0;
    for (auto [p, c, b] : {std::tuple{px.r, colour.r, kBackground.r}, std::tuple{px.g, colour.g, kBackground.g},
                           std::tuple{px.b, colour.b, kBackground.b}}) {
        if (std::abs(b - c) < 64) continue;
        sum += static_cast<double>(b - p) / (b - c);
        ++used;
    }
    return sum / used;
}

// A glow on the real screen over a known root colour, shown by the overlay flow.
class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("hsetroot -solid '#336699' >/dev/null 2>&1"), 0);
        ASSERT_TRUE(open_settings_window());
    }

    void TearDown() override {
        stop_compositor();
        for (const auto& label : app().window_labels()) (void)app().close(label);
        app().run_until([] { return false; }, 200ms);
        std::system("hsetroot -solid black >/dev/null 2>&1");
    }

    void start_compositor() {
        // The compositor needs a root background pixmap to paint what lies below the windows.
        compositor_ = start({"xcompmgr"});
        ASSERT_NE(compositor_, 0) << "xcompmgr did not start";
        ASSERT_TRUE(app().run_until(composited, 10s)) << "the screen never became composited";
    }

    void stop_compositor() {
        if (compositor_ == 0) return;
        kill(compositor_, SIGTERM);
        waitpid(compositor_, nullptr, 0);
        compositor_ = 0;
        app().run_until([] { return !composited(); }, 10s);
    }

    // Shows the firing's glow with this style (SQL values for kStyleColumns) through the
    // overlay flow and waits until its page has drawn a few frames.
    std::string show_glow(std::string_view style_values) {
        // A database of its own for each glow a test shows.
        const auto dir = tmp_.path() / std::to_string(shown_++);
        std::filesystem::create_directories(dir);
        auto pool = glow_database(dir, kStyleColumns, style_values);
        EXPECT_TRUE(pool) << pool.error().chain();
        if (!pool) return "";
        pool_.emplace(std::move(*pool));
        auto shown = on_worker(rt_, [&] { return overlay::spawn_for_firing(rt_, state_, app(), *pool_, 1, 1); });
        EXPECT_TRUE(shown) << shown.error().chain();
        std::string label;
        {
            auto active = state_->active.lock();
            if (active->count(1) == 1 && active->at(1).labels.size() == 1) label = active->at(1).labels[0];
        }
        EXPECT_FALSE(label.empty());
        if (label.empty() || !wait_loaded(label)) return "";
        EXPECT_TRUE(eval(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
        app().run_until([] { return false; }, 300ms);
        return label;
    }

    static constexpr std::string_view kStyleColumns =
        "edges, size_px, color, opacity, pulse, pulse_period_ms, completion_effect, fade_in_ms, fade_out_ms, name_position";

    TempDir tmp_;
    std::optional<sql::Pool> pool_;
    runtime::Runtime rt_{2};
    std::shared_ptr<overlay::OverlayState> state_ = overlay::OverlayState::create();
    pid_t compositor_ = 0;
    int shown_ = 0;
};

class Compositor : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        start_compositor();
    }
};

// Composited frames reach the screen a little after the page has drawn them.
bool band_on_screen() {
    return app().run_until([] { return pixel(kColumn, kEdgeRow).r > 200; }, 5s);
}

TEST_F(Compositor, BandFadesInwardAndTheCentreShowsWhatLiesBelow) {
    ASSERT_FALSE(show_glow("'[\"top\"]', 120, '#ff0000', 1.0, 0, NULL, 'none', 0, 0, 'off'").empty());
    ASSERT_TRUE(band_on_screen());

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
    const std::string label = show_glow("'[\"top\"]', 120, '#ff0000', 1.0, 0, NULL, 'none', 0, 0, 'off'");
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(band_on_screen());
    ASSERT_TRUE(near(pixel(640, 512), kBackground));

    stop_compositor();
    ASSERT_FALSE(composited());
    // The window is reshaped to its band: the centre shows the root background, not black.
    ASSERT_TRUE(app().run_until([] { return near(pixel(640, 512), kBackground); }, 5s))
        << "centre shows " << describe(pixel(640, 512));
    EXPECT_TRUE(near(pixel(640, 1000), kBackground)) << describe(pixel(640, 1000));
    EXPECT_TRUE(app().has_window(label));
    // The view draws again without compositing.
    EXPECT_TRUE(app().run_until([] { return pixel(kColumn, kEdgeRow).r > 200; }, 3s))
        << "the band is still drawn: " << describe(pixel(kColumn, kEdgeRow));
}

// What the screen shows of a 160 px top band of opacity .8 over 3 s, against what the page's
// CSS gives at the same moment: the band's linear fade times its (animated) opacity.
struct Sampled {
    double worst_error = 0;
    std::string worst;
    double low = 1, high = 0;  // coverage 60 px from the edge
    std::string ranges;        // the lowest and highest coverage at each distance, for messages
};

Sampled sample_band(const std::string& label) {
    const Rgb orange{0xFF, 0x7A, 0x1A};
    constexpr double kSize = 160;
    // Inside the band, beyond the blur's reach of either end.
    constexpr int kDistances[] = {30, 60, 100, 130};
    Sampled s;
    std::map<int, std::pair<double, double>> range;
    // From the glow's first frame on screen: how soon that comes is the latency benchmark's.
    app().run_until([&] {
        const auto shown = column(kColumn, 170);
        return shown.size() == 170 && coverage(shown[30], orange) > 0.05;
    }, 3s);
    const auto until = std::chrono::steady_clock::now() + 3s;
    const auto css_opacity = [&]() -> Result<double> {
        VX_TRY(auto text, eval(label,
                               "const o = (s) => Number(getComputedStyle(document.querySelector(s)).opacity);"
                               "return o('.root') * o('.glow-top');"));
        return std::stod(text);
    };
    // A frame reaches the screen a little after the CSS had its values (more so in a
    // sanitizer build or on a busy machine): the screen is held to what the CSS gave over
    // the last 600 ms, a third of the pulse.
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> history;
    while (std::chrono::steady_clock::now() < until) {
        auto before = css_opacity();
        const auto shown = column(kColumn, 170);
        auto after = css_opacity();
        if (!before || !after) {
            s.worst = (before ? after : before).error().chain();
            s.worst_error = 1;
            return s;
        }
        const auto now = std::chrono::steady_clock::now();
        history.emplace_back(now, *before);
        history.emplace_back(now, *after);
        while (history.front().first < now - 600ms) history.pop_front();
        const auto [low_it, high_it] = std::minmax_element(
            history.begin(), history.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        if (shown.size() != 170) {
            s.worst = "no pixels";
            s.worst_error = 1;
            return s;
        }
        for (const int d : kDistances) {
            const double fade = 1 - (d + 0.5) / kSize;
            const double lo = low_it->second * fade, hi = high_it->second * fade;
            const double got = coverage(shown[d], orange);
            const double error = got < lo ? lo - got : got > hi ? got - hi : 0;
            if (error > s.worst_error) {
                s.worst_error = error;
                s.worst = fmt::format("{} px from the edge: {:.3f} on screen, {:.3f}..{:.3f} in the CSS", d, got, lo, hi);
            }
            auto [it, _] = range.try_emplace(d, got, got);
            it->second = {std::min(it->second.first, got), std::max(it->second.second, got)};
        }
        app().run_until([] { return false; }, 30ms);
    }
    std::tie(s.low, s.high) = range[60];
    for (const auto& [d, r] : range) s.ranges += fmt::format(" {}px: {:.3f}..{:.3f}", d, r.first, r.second);
    return s;
}

TEST_F(Compositor, APulsingBandShowsTheOpacityOfItsStyleThroughoutThePulse) {
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 1, 1800, 'none', 250, 250, 'off'");
    ASSERT_FALSE(label.empty());
    const Sampled s = sample_band(label);
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    // At 60 px the CSS swings between .5 and .25.
    EXPECT_NEAR(s.high, 0.5, 0.08);
    EXPECT_NEAR(s.low, 0.25, 0.08);
    EXPECT_GT(s.high - s.low, 0.15) << "the pulse is not seen:" << s.ranges;
}

TEST_F(Compositor, ASteadyBandShowsTheOpacityOfItsStyle) {
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 0, NULL, 'none', 250, 250, 'off'");
    ASSERT_FALSE(label.empty());
    const Sampled s = sample_band(label);
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    EXPECT_NEAR(s.low, 0.5, 0.08) << s.ranges;
    EXPECT_NEAR(s.high, 0.5, 0.08) << s.ranges;
}

// Without a compositor an RGBA window is black wherever it is not cut away: its visible shape
// must be what the page draws, and nothing for a glow that draws no band.
class NoCompositor : public Screen {};

TEST_F(NoCompositor, TheWindowShowsOnlyTheBandsThePageDraws) {
    struct Case {
        const char* edges;
        bool top_band;
    };
    for (const Case c : {Case{"'not json'", true}, Case{"'[]'", false}, Case{"'[\"middle\"]'", false}}) {
        SCOPED_TRACE(c.edges);
        ASSERT_FALSE(composited());
        const std::string label =
            show_glow(std::string(c.edges) + ", 120, '#ff0000', 1.0, 0, NULL, 'none', 0, 0, 'off'");
        ASSERT_FALSE(label.empty());
        for (auto [x, y] : {std::pair{640, 512}, std::pair{640, 1000}, std::pair{20, 600}, std::pair{1260, 600}})
            EXPECT_TRUE(near(pixel(x, y), kBackground)) << x << "," << y << " shows " << describe(pixel(x, y));
        const Rgb edge = pixel(kColumn, kEdgeRow);
        if (c.top_band)
            EXPECT_GT(edge.r, 200) << "the top band is drawn: " << describe(edge);
        else
            EXPECT_TRUE(near(edge, kBackground)) << "no band: " << describe(edge);
        ASSERT_TRUE(app().close(label));
        app().run_until([&] { return !app().has_window(label); }, 2s);
        state_ = overlay::OverlayState::create();
    }
}

}  // namespace
}  // namespace vorlix::testing
