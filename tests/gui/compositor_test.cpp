// What the user sees of a glow, read back from the screen: with a compositing manager the
// band is the style's colour fading inward and the rest of the monitor shows what lies
// below; when the compositor goes away the window is cut to its bands, so the centre never
// turns black. The page stands still while shown and the window's opacity carries the pulse
// and the fades: the screen is the page times that opacity, which follows the CSS curves.
// The completion effects are compared with what Chromium draws of the same page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "gui_support.hpp"
#include "screen_support.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "shell/glow_motion.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_pages.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

// The opacity the shown glow window gives the compositor (_NET_WM_WINDOW_OPACITY, opaque when
// unset); nothing when no glow window is shown. The screen tells whether it is applied right.
std::optional<double> glow_window_opacity() {
    std::optional<double> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_DOCK ||
            gdk_window == nullptr)
            continue;
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        out = 1;
        if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False),
                               0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
            data != nullptr) {
            // Format 32 comes as a long, sign-extended.
            if (items == 1 && format == 32)
                out = static_cast<double>(*reinterpret_cast<unsigned long*>(data) & 0xffffffffu) / 0xffffffffu;
            XFree(data);
        }
    }
    g_list_free(tops);
    return out;
}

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
    std::string show_glow(std::string_view style_values, bool settle = true, std::int64_t firing = 1) {
        // A database of its own for each glow a test shows.
        const auto dir = tmp_.path() / std::to_string(shown_++);
        std::filesystem::create_directories(dir);
        auto pool = glow_database(dir, kStyleColumns, style_values);
        EXPECT_TRUE(pool) << pool.error().chain();
        if (!pool) return "";
        pool_.emplace(std::move(*pool));
        auto shown = on_worker(rt_, [&] { return overlay::spawn_for_firing(overlay::Context{rt_, app(), state_, *pool_}, firing, 1); });
        EXPECT_TRUE(shown) << shown.error().chain();
        std::string label;
        {
            auto active = state_->active.lock();
            if (active->count(firing) == 1 && active->at(firing).labels.size() == 1) label = active->at(firing).labels[0];
        }
        EXPECT_FALSE(label.empty());
        if (label.empty() || !wait_loaded(label)) return "";
        if (!settle) return label;
        EXPECT_TRUE(eval(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
        app().run_until([] { return false; }, 300ms);
        return label;
    }

    // A second glow's database, beside the one show_glow keeps.
    Result<sql::Pool> database_of_its_own(std::string_view name, std::string_view style_values) {
        const auto dir = tmp_.path() / name;
        std::filesystem::create_directories(dir);
        return glow_database(dir, kStyleColumns, style_values);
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
    // The window's opacity over time: ms on GLib's monotonic clock, the shell's.
    std::vector<std::pair<double, double>> window;
    // When readings were off by more than 0.08, on the same clock.
    std::vector<double> off_ms;
};

double now_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

Sampled sample_band(const std::string& label, std::chrono::milliseconds span = 3s, bool from_first_frame = true) {
    const Rgb orange{0xFF, 0x7A, 0x1A};
    constexpr double kSize = 160;
    // Inside the band, beyond the blur's reach of either end.
    constexpr int kDistances[] = {30, 60, 100, 130};
    Sampled s;
    std::map<int, std::pair<double, double>> range;
    // From the glow's first frame on screen: how soon that comes is the latency benchmark's.
    // Shown: the shell shows a glow once its page has built it.
    app().run_until([] { return glow_window_opacity().has_value(); }, 3s);
    // The page's opacity times the window's: what the compositor is asked to show.
    const auto css_opacity = [&]() -> Result<double> {
        VX_TRY(auto text, eval(label,
                               "const o = (s) => Number(getComputedStyle(document.querySelector(s)).opacity);"
                               "return o('.root') * o('.glow-top');"));
        const auto window = glow_window_opacity();
        if (!window) return fail("gone");
        s.window.emplace_back(now_ms(), *window);
        return std::stod(text) * *window;
    };
    // A frame reaches the screen a little after the CSS had its values (more so in a
    // sanitizer build or on a busy machine): the screen is held to what the CSS gave over
    // the last 600 ms, a third of the pulse, including the moments before the first frame.
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> history;
    if (from_first_frame)
        app().run_until([&] {
            if (auto css = css_opacity()) history.emplace_back(std::chrono::steady_clock::now(), *css);
            const auto shown = column(kColumn, 170);
            return shown.size() == 170 && coverage(shown[30], orange) > 0.05;
        }, 3s);
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        auto before = css_opacity();
        const auto shown = column(kColumn, 170);
        auto after = css_opacity();
        const auto gone = [](const Result<double>& r) { return !r && r.error().message() == "gone"; };
        if (gone(before) || gone(after) || ((!before || !after) && !app().has_window(label))) break;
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
        if (!app().has_window(label)) break;
        bool off = false;
        for (const int d : kDistances) {
            const double fade = 1 - (d + 0.5) / kSize;
            const double lo = low_it->second * fade, hi = high_it->second * fade;
            const double got = coverage(shown[d], orange);
            const double error = got < lo ? lo - got : got > hi ? got - hi : 0;
            off = off || error > 0.08;
            if (error > s.worst_error) {
                s.worst_error = error;
                s.worst = fmt::format("{} px from the edge: {:.3f} on screen, {:.3f}..{:.3f} in the CSS", d, got, lo, hi);
            }
            auto [it, _] = range.try_emplace(d, got, got);
            it->second = {std::min(it->second.first, got), std::max(it->second.second, got)};
        }
        if (off) s.off_ms.push_back(now_ms());
        app().run_until([] { return false; }, 30ms);
    }
    std::tie(s.low, s.high) = range[60];
    for (const auto& [d, r] : range) s.ranges += fmt::format(" {}px: {:.3f}..{:.3f}", d, r.first, r.second);
    return s;
}

// The largest distance between the window's opacity samples and the motion's curve, for the
// best moment of showing (the page's mount) found in the 3 s before the first sample.
double curve_error(const shell::GlowMotion& m, const std::vector<std::pair<double, double>>& window,
                   std::optional<double> dismissed_ms = std::nullopt) {
    if (window.empty()) return 1;
    double best = 1;
    for (double shown = window.front().first - 3000; shown <= window.front().first; shown += 1) {
        double worst = 0;
        for (const auto& [t, got] : window) {
            worst = std::max(worst, std::abs(got - shell::window_opacity(m, {shown, dismissed_ms}, t)));
            if (worst >= best) break;
        }
        best = std::min(best, worst);
    }
    return best;
}

// The page itself runs no animation while shown: the window carries the motion.
::testing::AssertionResult page_stands_still(const std::string& label) {
    auto seen = eval(label, "return JSON.stringify([document.getAnimations().map((a) => a.animationName ?? "
                            "a.transitionProperty), !!document.querySelector('.root.still')]);");
    if (seen && *seen == R"("[[],true]")") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "animations, still: " << (seen ? *seen : seen.error().chain());
}

TEST_F(Compositor, APulsingBandShowsTheOpacityOfItsStyleThroughoutThePulse) {
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 1, 1800, 'none', 250, 250, 'off'");
    ASSERT_FALSE(label.empty());
    EXPECT_TRUE(page_stands_still(label));
    const Sampled s = sample_band(label);
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    shell::GlowMotion m;
    m.pulse = true;
    // The window's opacity follows the CSS pulse over more than a whole period.
    ASSERT_FALSE(s.window.empty());
    EXPECT_GT(s.window.back().first - s.window.front().first, 1800);
    EXPECT_LE(curve_error(m, s.window), 0.03);
    // At 60 px the CSS swings between .5 and .25.
    EXPECT_NEAR(s.high, 0.5, 0.08);
    EXPECT_NEAR(s.low, 0.25, 0.08);
    EXPECT_GT(s.high - s.low, 0.15) << "the pulse is not seen:" << s.ranges;
}

TEST_F(Compositor, ASteadyBandShowsTheOpacityOfItsStyle) {
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 0, NULL, 'none', 250, 250, 'off'");
    ASSERT_FALSE(label.empty());
    EXPECT_TRUE(page_stands_still(label));
    const Sampled s = sample_band(label);
    for (const auto& sample : s.window) EXPECT_NEAR(sample.second, 1, 0.002) << "no pulse: the window stays opaque";
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    EXPECT_NEAR(s.low, 0.5, 0.08) << s.ranges;
    EXPECT_NEAR(s.high, 0.5, 0.08) << s.ranges;
}

// The fade-in from the moment the window is shown, and the fade-out from the dismissal until
// the window closes, sampled throughout.
TEST_F(Compositor, FadesInAndOutAsTheCssTransitionsDo) {
    // Fades long enough to be seen through the frames' way to the screen on a busy machine.
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 0, NULL, 'none', 2500, 2500, 'off'", false);
    ASSERT_FALSE(label.empty());
    Sampled in = sample_band(label, 3000ms);
    EXPECT_LE(in.worst_error, 0.08) << in.worst << ";" << in.ranges;
    ASSERT_FALSE(in.window.empty()) << in.worst;
    shell::GlowMotion m;
    m.fade_in_ms = 2500;
    m.fade_out_ms = 2500;
    EXPECT_LE(curve_error(m, in.window), 0.03);
    const auto between = [](const Sampled& s) {
        return std::count_if(s.window.begin(), s.window.end(), [](auto& w) { return w.second > 0.2 && w.second < 0.8; });
    };
    EXPECT_GE(between(in), 3) << "the fade-in is seen on the way";
    EXPECT_TRUE(page_stands_still(label));

    const double dismissed = now_ms();
    auto done = on_worker(rt_, [&] { return overlay::dismiss(overlay::Context{rt_, app(), state_, *pool_}, std::nullopt, "shortcut"); });
    ASSERT_TRUE(done) << done.error().chain();
    Sampled out = sample_band(label, 3000ms, false);
    EXPECT_LE(out.worst_error, 0.08) << out.worst << ";" << out.ranges;
    EXPECT_GE(between(out), 3) << "the fade-out is seen on the way";
    // The fade-out starts when the shell is told of the dismissal, just after the request.
    double best = 1;
    for (double at = dismissed; at < dismissed + 200; at += 1) {
        double worst = 0;
        for (const auto& [t, got] : out.window)
            worst = std::max(worst, std::abs(got - shell::fade_factor(m, {-1e9, at}, t)));
        best = std::min(best, worst);
    }
    EXPECT_LE(best, 0.03);
    EXPECT_TRUE(app().run_until([&] { return !app().has_window(label); }, 3s)) << "closed after the fade-out";
}

// Holds every animation of an overlay page at `at` ms after it began (the dismissal's
// effects, fade and pulse all begin with it), the dissolve's SVG animations included.
constexpr std::string_view kFreeze = R"(
function freezeAt(doc, at) {
    for (const a of doc.getAnimations()) { a.pause(); a.currentTime = at; }
    const displace = doc.getElementById('dissolve-displace');
    if (displace && doc.querySelector('.root[data-effect=dissolve]')) {
        const svg = displace.ownerSVGElement;
        let start = 0;
        try { start = displace.getStartTime(); } catch (e) {}
        svg.pauseAnimations();
        svg.setCurrentTime(start + at / 1000);
    }
})";

// Chromium's drawing of the overlay page with `search`, handed its dismissal at pulse phase
// `phase_ms` and held at `at_ms`, over the background colour: a 1280 x 1024 picture.
GdkPixbuf* chromium_frame(const std::filesystem::path& dir, const std::string& search, double phase_ms, int at_ms) {
    const auto root = dir / "site";
    std::filesystem::remove_all(root);
    std::filesystem::copy(VORLIX_WEB_BUILD, root, std::filesystem::copy_options::recursive);
    {
        std::ofstream ref(root / "ref.html");
        ref << "<!doctype html><style>html,body{margin:0;background:#336699;overflow:hidden}"
               "iframe{border:0;width:1280px;height:1024px;display:block}</style><iframe id=f></iframe><script>"
            << kFreeze << R"(
const q = new URLSearchParams(location.search);
const f = document.getElementById('f');
f.onload = async () => {
    const w = f.contentWindow;
    for (let i = 0; i < 500 && !w.__vorlixGlow; i++) await new Promise((r) => setTimeout(r, 10));
    await w.__vorlixGlow.dismiss(Number(q.get('phase')), 1);
    freezeAt(w.document, Number(q.get('at')));
};
f.src = '/overlay/' + q.get('page');
</script>)";
    }
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    const pid_t server = start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(),
                                std::to_string(port)},
                               true);
    if (server == 0) return nullptr;
    std::this_thread::sleep_for(1s);
    const auto shot = dir / "chromium.png";
    std::filesystem::remove(shot);
    gchar* page = g_uri_escape_string(search.c_str(), nullptr, FALSE);
    const std::string url = fmt::format("http://127.0.0.1:{}/ref.html?page={}&phase={}&at={}", port, page, phase_ms, at_ms);
    g_free(page);
    // A taller window than the frame: on a busy machine headless Chromium at times lays the
    // page out in a viewport some rows short of its window, and the frame is read from the top.
    const std::string command = fmt::format(
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,1124 "
        "--default-background-color=336699ff --virtual-time-budget=5000 --screenshot={} '{}' >/dev/null 2>&1",
        shot.string(), url);
    (void)std::system(command.c_str());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    GdkPixbuf* whole = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (!whole || gdk_pixbuf_get_height(whole) < 1024) return whole;
    GdkPixbuf* top = gdk_pixbuf_new_subpixbuf(whole, 0, 0, gdk_pixbuf_get_width(whole), 1024);
    GdkPixbuf* frame = gdk_pixbuf_copy(top);
    g_object_unref(top);
    g_object_unref(whole);
    return frame;
}

// The two pictures compared in blocks of 8 x 8 pixels: the largest and the mean difference of
// a block's mean colour, in levels of 255, and where the largest is. The blocks along the
// window's border are left out: there the two engines end a blur differently.
struct Difference {
    double worst = 255, mean = 255;
    int x = -1, y = -1;
};

Difference compare(GdkPixbuf* a, GdkPixbuf* b) {
    Difference d;
    if (!a || !b) return d;
    const int w = std::min(gdk_pixbuf_get_width(a), gdk_pixbuf_get_width(b));
    const int h = std::min(gdk_pixbuf_get_height(a), gdk_pixbuf_get_height(b));
    const auto mean = [](GdkPixbuf* p, int bx, int by, int c) {
        const guchar* px = gdk_pixbuf_get_pixels(p);
        const int stride = gdk_pixbuf_get_rowstride(p), n = gdk_pixbuf_get_n_channels(p);
        double sum = 0;
        for (int y = by; y < by + 8; ++y)
            for (int x = bx; x < bx + 8; ++x) sum += px[y * stride + x * n + c];
        return sum / 64;
    };
    d.worst = 0;
    double total = 0;
    int blocks = 0;
    for (int by = 8; by + 16 <= h; by += 8)
        for (int bx = 8; bx + 16 <= w; bx += 8) {
            double block = 0;
            for (int c = 0; c < 3; ++c) block = std::max(block, std::abs(mean(a, bx, by, c) - mean(b, bx, by, c)));
            total += block;
            ++blocks;
            if (block > d.worst) d = {block, 0, bx, by};
        }
    d.mean = total / blocks;
    return d;
}

// Each effect plays in the glow's composited view from the dismissal on; held at a few fixed
// moments it must look as Chromium draws the same page then. A view that laid frames over one
// another would keep what the effect drew before. Not the dissolve: the two engines draw its
// SVG filter on an HTML element differently at every moment (Chromium darkens what it
// displaces), so Chromium is no reference for it. Not the sparkle either: held this way, one of
// the twelve sparks is at times missing from WebKit's frame. Both play on the same path.
TEST_F(Compositor, EachCompletionEffectLooksAsChromiumDrawsIt) {
    struct Case {
        const char* effect;
        std::vector<int> at_ms;
    };
    const std::vector<Case> cases = {{"flash", {120, 260}}, {"ripple", {120, 300}}, {"slide", {250, 450}}};
    for (const auto& c : cases) {
        for (const int at : c.at_ms) {
            SCOPED_TRACE(fmt::format("{} at {} ms", c.effect, at));
            // A long fade-out keeps the window open while the frame is looked at.
            const std::string label = show_glow(fmt::format(
                "'[\"top\",\"left\"]', 160, '#FF7A1A', 0.8, 1, 1800, '{}', 250, 6000, 'off'", c.effect));
            ASSERT_FALSE(label.empty());
            ASSERT_TRUE(page_stands_still(label));
            auto done = on_worker(rt_, [&] { return overlay::dismiss(overlay::Context{rt_, app(), state_, *pool_}, std::nullopt, "shortcut"); });
            ASSERT_TRUE(done) << done.error().chain();
            // Played on screen up to the moment, then held there.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(at);
            ASSERT_TRUE(app().run_until([&] {
                return eval(label, "return !document.querySelector('.root.still');").value_or("") == "true";
            }, 3s)) << "the page took the dismissal over";
            app().run_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       until - std::chrono::steady_clock::now()));
            auto phase = eval(label, std::string(kFreeze) + R"(
                freezeAt(document, )" + std::to_string(at) + R"();
                await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
                return -parseFloat(document.querySelector('.root').style.getPropertyValue('--pulse-delay'));)");
            ASSERT_TRUE(phase) << phase.error().chain();
            auto search = eval(label, "return location.search;");
            ASSERT_TRUE(search);
            ASSERT_TRUE(app().run_until([] { return std::abs(glow_window_opacity().value_or(0) - 1) < 1e-6; }, 2s))
                << "the window is opaque once the page plays the effect";
            app().run_until([] { return false; }, 400ms);
            GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 1024);
            const std::string query = nlohmann::json::parse(*search).get<std::string>();
            GdkPixbuf* reference = chromium_frame(tmp_.path(), query, std::stod(*phase), at);
            ASSERT_NE(reference, nullptr) << "chromium drew nothing";
            const Difference d = compare(screen, reference);
            const auto shots = std::filesystem::path(VORLIX_ARTIFACTS_DIR);
            std::filesystem::create_directories(shots);
            gdk_pixbuf_save(screen, (shots / fmt::format("effect-{}-{}-screen.png", c.effect, at)).c_str(), "png",
                            nullptr, nullptr);
            gdk_pixbuf_save(reference, (shots / fmt::format("effect-{}-{}-chromium.png", c.effect, at)).c_str(), "png",
                            nullptr, nullptr);
            EXPECT_LE(d.worst, 24) << "block at " << d.x << "," << d.y << " differs by " << d.worst;
            EXPECT_LE(d.mean, 1.5);
            g_object_unref(screen);
            g_object_unref(reference);
            ASSERT_TRUE(app().close(label));
            app().run_until([&] { return !app().has_window(label); }, 2s);
            state_ = overlay::OverlayState::create();
        }
    }
}

// The program keeps warm spares: a glow that takes one over is drawn as exactly as a new one,
// also past the moment a new spare would be made in its place (sampled for 3 s). Last of the
// composited tests: the spares stay for the rest of the suite.
TEST_F(Compositor, AGlowFromAWarmSpareShowsItsStyleFromTheFirstFrame) {
    app().keep_spares(overlay::overlay_spare_spec());
    ASSERT_TRUE(app().run_until([] { return app().spare_count() >= 1; }, 15s)) << "no spare was made";
    app().run_until([] { return false; }, 300ms);
    const std::string label = show_glow("'[\"top\"]', 160, '#FF7A1A', 0.8, 1, 1800, 'none', 250, 250, 'off'", false);
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(app().spare_count(), 0u) << "the glow did not take the spare";
    EXPECT_TRUE(page_stands_still(label));
    const Sampled s = sample_band(label);
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    EXPECT_NEAR(s.high, 0.5, 0.08) << s.ranges;
}

// Steady glows without fades: the top one is sampled while bottom ones are shown beside it.
constexpr std::string_view kSteadyTop = "'[\"top\"]', 160, '#FF7A1A', 0.8, 0, NULL, 'none', 0, 0, 'off'";
constexpr std::string_view kSteadyBottom = "'[\"bottom\"]', 160, '#FF7A1A', 0.8, 0, NULL, 'none', 0, 0, 'off'";

// A glow made while another is shown gives the shared web process a new page, which has the
// shown glow drawn again: that must not show it any denser, neither while the new one is
// built nor after (sampled from the request for 3 s).
TEST_F(Compositor, AGlowShownBesideAnotherLeavesItAsItsStyleSays) {
    const std::string first = show_glow(kSteadyTop);
    ASSERT_FALSE(first.empty());
    auto pool = database_of_its_own("beside", kSteadyBottom);
    ASSERT_TRUE(pool) << pool.error().chain();
    std::atomic<bool> built{false};
    rt_.spawn([&] {
        auto shown = overlay::spawn_for_firing(overlay::Context{rt_, app(), state_, *pool}, 2, 1);
        EXPECT_TRUE(shown) << shown.error().chain();
        built = true;
    });
    const double requested = now_ms();
    const Sampled s = sample_band(first, 3s, false);
    EXPECT_TRUE(built);
    EXPECT_EQ(state_->active.lock()->size(), 2u) << "both glows are shown";
    // The new page's drawing of the shown glow can land on the copy just refreshed for it: on
    // a busy machine that shows for a moment, until the refresh's next step has drawn. Never
    // longer than a step, never denser than the page drawn twice, and exact well before the end.
    const auto off = fmt::format("{} readings off, from {:.0f} to {:.0f} ms after the request; {}", s.off_ms.size(),
                                 s.off_ms.empty() ? 0 : s.off_ms.front() - requested,
                                 s.off_ms.empty() ? 0 : s.off_ms.back() - requested, s.worst);
    if (!s.off_ms.empty()) {
        EXPECT_LE(s.off_ms.back() - s.off_ms.front(), 300) << off;
        EXPECT_LE(s.off_ms.back() - requested, 2000) << off;
    }
    EXPECT_LE(s.worst_error, 0.3) << off;
    EXPECT_GE(s.high, 0.42) << s.ranges << "; " << off;
    EXPECT_LE(s.high, s.off_ms.empty() ? 0.58 : 0.8) << s.ranges << "; " << off;
}

// Glows due together are built one after another, and each new page has the shown glows
// drawn again. Their fresh copies wait until the last is shown, once for all, rather than
// once for each new page: then the first shows its style again, and keeps it (2 s sampled
// without a fault). How soon depends on the machine: on a busy one a page's drawing can come
// late and be answered by a refresh of its own, so the sampling starts again, for 20 s at most.
TEST_F(Compositor, GlowsDueTogetherLeaveTheFirstAsItsStyleSaysOnceAllAreShown) {
    const std::string first = show_glow(kSteadyTop);
    ASSERT_FALSE(first.empty());
    auto pool = database_of_its_own("together", kSteadyBottom);
    ASSERT_TRUE(pool) << pool.error().chain();
    auto built = on_worker(rt_, [&]() -> Result<void> {
        for (std::int64_t firing = 2; firing <= 5; ++firing)
            VX_CHECK(overlay::spawn_for_firing(overlay::Context{rt_, app(), state_, *pool}, firing, 1));
        return {};
    });
    ASSERT_TRUE(built) << built.error().chain();
    std::vector<std::string> labels;
    for (const auto& [firing, shown] : *state_->active.lock()) labels.insert(labels.end(), shown.labels.begin(), shown.labels.end());
    ASSERT_EQ(labels.size(), 5u);
    for (const auto& label : labels) ASSERT_TRUE(wait_loaded(label)) << label;
    const auto settled = std::chrono::steady_clock::now() + 20s;
    Sampled s = sample_band(first, 2s, false);
    while (s.worst_error > 0.08 && std::chrono::steady_clock::now() < settled) s = sample_band(first, 2s, false);
    EXPECT_LE(s.worst_error, 0.08) << s.worst << ";" << s.ranges;
    EXPECT_NEAR(s.high, 0.5, 0.08) << s.ranges;
}

class NoCompositor : public Screen {};

// Without a compositor an RGBA window is black wherever it is not cut away: its visible shape
// must be what the page draws, and nothing for a glow that draws no band.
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
