// Glows on a desktop as people have one: a window manager with a compositor, and a window in the
// full-screen state below the glow. Every kind of glow must let each click under its bands reach
// that window, draw its bands over it, keep any frame the manager gives it out of the pointer's
// way, and stay out of the task list and the focus. The run names the manager
// (VORLIX_TEST_WM=openbox, with picom; =xfwm4, with its own compositor); without one the same
// table runs on the bare server with xcompmgr.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "db.hpp"
#include "gui_support.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "runtime/runtime.hpp"
#include "screen_support.hpp"
#include "shell/embedded_pages.hpp"
#include "support.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

std::string manager_name() {
    const char* wm = std::getenv("VORLIX_TEST_WM");
    return wm != nullptr ? wm : "";
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
::Window xroot() { return DefaultRootWindow(xdisplay()); }

std::vector<::Window> children_of(::Window w) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> out;
    if (XQueryTree(xdisplay(), w, &root, &parent, &children, &count) == 0) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
}

// The child of the root that holds `w`: its frame under a manager that frames it, else itself.
::Window top_level_of(::Window w) {
    for (;;) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(xdisplay(), w, &root, &parent, &children, &count) == 0) return w;
        if (children != nullptr) XFree(children);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
}

// The rectangles through which the window takes pointer input.
std::vector<XRectangle> input_region(::Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(xdisplay(), w, ShapeInput, &count, &ordering);
    std::vector<XRectangle> out(rects, rects + std::max(count, 0));
    if (rects != nullptr) XFree(rects);
    return out;
}

std::vector<unsigned long> root_window_list(const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(xdisplay(), xroot(), XInternAtom(xdisplay(), property, False), 0, 4096, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        const auto* ids = reinterpret_cast<unsigned long*>(data);
        out.assign(ids, ids + items);
        XFree(data);
    }
    return out;
}

bool has_dock_type(::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool dock = false;
    if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), "_NET_WM_WINDOW_TYPE", False), 0, 8, False, XA_ATOM,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<Atom*>(data);
        const Atom wanted = XInternAtom(xdisplay(), "_NET_WM_WINDOW_TYPE_DOCK", False);
        dock = std::find(atoms, atoms + items, wanted) != atoms + items;
        XFree(data);
    }
    return dock;
}

// The children of the root that are on screen, bottom to top.
std::vector<::Window> viewable_top_levels() {
    std::vector<::Window> out;
    for (::Window top : children_of(xroot())) {
        XWindowAttributes a;
        if (XGetWindowAttributes(xdisplay(), top, &a) != 0 && a.map_state == IsViewable) out.push_back(top);
    }
    return out;
}

// Every child of the root that is, or frames, a shown dock window: the glows of any program.
std::vector<::Window> glow_top_levels() {
    std::vector<::Window> out;
    std::function<bool(::Window, int)> holds_dock = [&](::Window w, int depth) {
        if (has_dock_type(w)) return true;
        if (depth == 0) return false;
        for (::Window c : children_of(w))
            if (holds_dock(c, depth - 1)) return true;
        return false;
    };
    for (::Window top : viewable_top_levels())
        if (holds_dock(top, 3)) out.push_back(top);
    return out;
}

// One band of a test glow: the edge, its colour, and a point inside it away from the corners.
struct Band {
    const char* edge;
    const char* colour;
    int x, y;
    bool shows(Rgb px) const {
        if (std::string_view(edge) == "top") return px.r > 200 && px.g < 90 && px.b < 90;
        if (std::string_view(edge) == "left") return px.g > 200 && px.r < 90 && px.b < 90;
        return px.b > 200 && px.r < 90 && px.g < 90;
    }
};
constexpr std::array<Band, 3> kBands{Band{"top", "#ff0000", 640, 12}, Band{"left", "#00ff00", 12, 512},
                                     Band{"bottom", "#0000ff", 640, 1011}};

// The window a person works in below the glows, put in the full-screen state, counting the
// button presses that reach it.
class FullScreenWindow {
public:
    FullScreenWindow() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "below");
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) {
                             if (e->type == GDK_BUTTON_PRESS) ++*static_cast<int*>(data);
                             return FALSE;
                         }),
                         &presses_);
        // A bare server has nobody to honour the request: the window covers the screen itself.
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 1024);
        gtk_window_fullscreen(GTK_WINDOW(window_));
        gtk_widget_show(window_);
    }
    ~FullScreenWindow() { gtk_widget_destroy(window_); }
    FullScreenWindow(const FullScreenWindow&) = delete;
    FullScreenWindow& operator=(const FullScreenWindow&) = delete;

    bool ready() const {
        GdkWindow* w = gtk_widget_get_window(window_);
        if (w == nullptr || !gtk_widget_get_mapped(window_)) return false;
        if (manager_name().empty()) return true;
        return (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    int presses() const { return presses_; }
    ::Window top_level() const { return top_level_of(GDK_WINDOW_XID(gtk_widget_get_window(window_))); }

private:
    GtkWidget* window_ = nullptr;
    int presses_ = 0;
};

// Another program's override-redirect window in one colour: a menu, a tooltip, a lock screen.
// One that `raises_when_covered` raises itself whenever another window maps or moves in the
// stack while it is not on top, as mate-screensaver does, and counts its raises.
class ForeignPopup {
public:
    ForeignPopup(int x, int y, int width, int height, Rgb colour, bool raises_when_covered = false)
        : colour_(colour), raises_when_covered_(raises_when_covered) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_widget_set_app_paintable(window_, TRUE);
        g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) {
                             const Rgb c = static_cast<ForeignPopup*>(data)->colour_;
                             cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
                             cairo_paint(cr);
                             return TRUE;
                         }),
                         this);
        gtk_window_move(GTK_WINDOW(window_), x, y);
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_widget_show(window_);
        if (raises_when_covered_) {
            XWindowAttributes a;
            XGetWindowAttributes(xdisplay(), xroot(), &a);
            XSelectInput(xdisplay(), xroot(), a.your_event_mask | SubstructureNotifyMask);
            gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, this);
        }
    }
    ~ForeignPopup() {
        if (raises_when_covered_) gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, this);
        gtk_widget_destroy(window_);
    }
    ForeignPopup(const ForeignPopup&) = delete;
    ForeignPopup& operator=(const ForeignPopup&) = delete;

    ::Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(window_)); }
    int raises() const { return raises_; }
    bool shows(Rgb px) const {
        return std::abs(px.r - colour_.r) <= 6 && std::abs(px.g - colour_.g) <= 6 && std::abs(px.b - colour_.b) <= 6;
    }
    // Whether it lies above `other` among the root's children.
    bool above(::Window other) const {
        const auto order = children_of(xroot());
        const auto mine = std::find(order.begin(), order.end(), xid()), theirs = std::find(order.begin(), order.end(), other);
        return mine != order.end() && theirs != order.end() && mine > theirs;
    }

private:
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<ForeignPopup*>(data);
        const auto* x = static_cast<XEvent*>(xevent);
        if (x->type != MapNotify && x->type != ConfigureNotify) return GDK_FILTER_CONTINUE;
        if (!gtk_widget_get_mapped(self->window_)) return GDK_FILTER_CONTINUE;
        const auto viewable = viewable_top_levels();
        if (!viewable.empty() && viewable.back() != self->xid()) {
            XRaiseWindow(xdisplay(), self->xid());
            ++self->raises_;
        }
        return GDK_FILTER_CONTINUE;
    }

    GtkWidget* window_ = nullptr;
    Rgb colour_;
    bool raises_when_covered_ = false;
    int raises_ = 0;
};

// The manager and the compositor of the run, started on the suite's display for these tests.
class Desktop {
public:
    void start() {
        const std::string wm = manager_name();
        if (wm == "openbox") {
            manager_ = testing::start({"openbox", "--sm-disable"});
            compositor_argv_ = {"picom", "--backend", "xrender", "--config", "/dev/null"};
        } else if (wm == "xfwm4") {
            // Its own compositor: restarting it restarts the manager too.
            std::filesystem::create_directories(home_.path() / "config");
            setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
            manager_argv_ = {"xfwm4", "--compositor=on", "--vblank=off", "--sm-client-disable"};
            manager_ = testing::start(manager_argv_);
        } else {
            compositor_argv_ = {"xcompmgr"};
        }
        if (!wm.empty()) {
            ASSERT_NE(manager_, 0) << wm << " did not start";
        }
        start_compositor();
        if (!wm.empty()) {
            ASSERT_TRUE(app().run_until([] { return !root_window_list("_NET_SUPPORTING_WM_CHECK").empty(); }, 15s))
                << wm << " never took the screen";
        }
    }

    void stop() {
        testing::stop(compositor_);
        testing::stop(manager_);
        app().run_until([] { return !composited(); }, 10s);
    }

    void restart_compositor() {
        stop_compositor();
        ASSERT_TRUE(app().run_until([] { return !composited(); }, 10s));
        start_compositor();
    }

    // Ends the compositor at once (under xfwm4, the manager that is its own compositor); the
    // screen is told of it only once the caller's main loop runs.
    void stop_compositor() { testing::stop(compositor_argv_.empty() ? manager_ : compositor_); }

    void start_compositor() {
        if (compositor_argv_.empty() && manager_ == 0) manager_ = testing::start(manager_argv_);
        if (!compositor_argv_.empty()) {
            compositor_ = testing::start(compositor_argv_);
            ASSERT_NE(compositor_, 0) << compositor_argv_[0] << " did not start";
        }
        ASSERT_TRUE(app().run_until(composited, 15s)) << "the screen never became composited";
    }

private:
    TempDir home_;
    pid_t manager_ = 0, compositor_ = 0;
    std::vector<std::string> manager_argv_, compositor_argv_;
};

// What must hold of every glow on screen over the full-screen window, band by band.
void expect_glows_let_the_pointer_through(const FullScreenWindow& below, const std::vector<Band>& bands) {
    for (const Band& band : bands) {
        SCOPED_TRACE(band.edge);
        Rgb seen;
        EXPECT_TRUE(app().run_until([&] { return band.shows(seen = pixel(band.x, band.y)); }, 5s))
            << "the " << band.edge << " band is not drawn over the full-screen window: " << describe(seen);
        const int before = below.presses();
        // Moved onto the band as a hand does, from beside it.
        command_output(fmt::format("xdotool mousemove {} {} sleep 0.05 mousemove {} {} click 1", band.x + 3, band.y + 3,
                                   band.x, band.y));
        EXPECT_TRUE(app().run_until([&] { return below.presses() > before; }, 5s))
            << "a click under the " << band.edge << " band did not reach the window below; under the pointer: "
            << command_output("xdotool getmouselocation");
        // The click may have raised the window below: the glow is drawn above it again.
        EXPECT_TRUE(app().run_until([&] { return band.shows(seen = pixel(band.x, band.y)); }, 5s))
            << "the " << band.edge << " band went under the window clicked: " << describe(seen);
    }
    const auto tops = glow_top_levels();
    EXPECT_FALSE(tops.empty()) << "no glow window is shown";
    const auto clients = root_window_list("_NET_CLIENT_LIST");
    const auto active = root_window_list("_NET_ACTIVE_WINDOW");
    for (::Window top : tops) {
        // A window's input region clips its children's: the frame's, or the glow's own, decides.
        EXPECT_TRUE(input_region(top).empty())
            << command_output(fmt::format("xwininfo -id {} -children -stats 2>&1 | grep -E 'xwininfo|Override|Width|Height|Absolute|child'", top))
            << " takes pointer input";
        EXPECT_EQ(std::count(clients.begin(), clients.end(), top), 0) << "a glow is in the task list";
        EXPECT_EQ(std::count(active.begin(), active.end(), top), 0) << "a glow has the focus";
    }
}

// Styles whose bands are solid to the edge: (edges, colour, effect) per band.
std::string style_values(const Band& band, std::string_view effect) {
    return fmt::format("'[\"{}\"]', 60, '{}', 1.0, 0, NULL, '{}', 0, 0, 'off'", band.edge, band.colour, effect);
}
// The same as a style record, for the flows that take one.
GlowStyle solid_style(const Band& band) {
    GlowStyle style;
    style.edges = fmt::format(R"(["{}"])", band.edge);
    style.size_px = 60;
    style.color = band.colour;
    style.opacity = 1;
    style.completion_effect = "none";
    style.name_position = "off";
    return style;
}
constexpr std::string_view kStyleColumns =
    "edges, size_px, color, opacity, pulse, pulse_period_ms, completion_effect, fade_in_ms, fade_out_ms, name_position";

class WindowManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new Desktop; }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(std::system("hsetroot -solid '#336699' >/dev/null 2>&1"), 0);
        ASSERT_TRUE(open_settings_window());
        desktop_->start();
        if (HasFatalFailure()) return;
        below_.emplace();
        ASSERT_TRUE(app().run_until([&] { return below_->ready(); }, 10s)) << "the window below never went full screen";
        app().run_until([] { return false; }, 300ms);
        // Reminders 1..3, one band each, with a firing each (ids 1..3).
        auto pool = db::init_db(tmp_.path());
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_.emplace(std::move(*pool));
        for (std::size_t i = 0; i < kBands.size(); ++i) {
            ASSERT_TRUE(pool_->execute(fmt::format("INSERT INTO glow_styles ({}) VALUES ({})", kStyleColumns,
                                                   style_values(kBands[i], effect_))));
            ASSERT_TRUE(pool_->execute(fmt::format(
                "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) VALUES "
                "('Tea', '* * * * *', (SELECT max(id) FROM glow_styles), 't', 't')")));
            ASSERT_TRUE(pool_->execute(fmt::format(
                "INSERT INTO firings (reminder_id, fired_at) VALUES ({}, '2026-12-15T10:00:00+00:00')", i + 1)));
        }
    }

    void TearDown() override {
        for (const auto& label : app().window_labels()) (void)app().close(label);
        below_.reset();
        app().run_until([] { return false; }, 200ms);
        desktop_->stop();
        std::system("hsetroot -solid black >/dev/null 2>&1");
    }

    overlay::Context context() { return overlay::Context{rt_, app(), state_, *pool_}; }

    std::string glow_label(std::int64_t firing) {
        for (const auto& label : app().window_labels())
            if (label.starts_with(fmt::format("overlay-{}-", firing))) return label;
        return "";
    }

    void clear_glows() {
        for (const auto& label : app().window_labels())
            if (label != "settings") (void)app().close(label);
        state_ = overlay::OverlayState::create();
        ASSERT_TRUE(app().run_until([] { return glow_top_levels().empty(); }, 5s)) << "glows stayed on screen";
    }

    void fire(std::int64_t id) {
        auto shown = on_worker(rt_, [&] { return overlay::spawn_for_firing(context(), id, id); });
        ASSERT_TRUE(shown) << shown.error().chain();
    }

    static Desktop* desktop_;
    std::string effect_ = "none";
    TempDir tmp_;
    std::optional<sql::Pool> pool_;
    std::optional<FullScreenWindow> below_;
    runtime::Runtime rt_{4};
    std::shared_ptr<overlay::OverlayState> state_ = overlay::OverlayState::create();
};
Desktop* WindowManager::desktop_ = nullptr;

TEST_F(WindowManager, EveryKindOfGlowLetsThePointerThroughAndStaysAbove) {
    struct Case {
        const char* kind;
        std::function<void()> show;
        std::vector<Band> bands;
    };
    const std::vector<Case> cases{
        {"a glow from a ready view",
         [this] {
             app().keep_spares(overlay::overlay_spare_spec());
             ASSERT_TRUE(app().run_until([] { return app().spare_count() >= 1; }, 15s)) << "no spare was made";
             // The shell hands the glow a ready spare (Glow.ASpareWindowBecomesTheGlow shows how).
             fire(1);
         },
         {kBands[0]}},
        {"a glow with a completion effect, from a ready view",
         [this] {
             // Any glow takes a ready spare: one with an effect stands still like the others
             // until its dismissal.
             ASSERT_TRUE(app().run_until([] { return app().spare_count() >= 1; }, 15s)) << "no spare was made again";
             ASSERT_TRUE(pool_->execute("UPDATE glow_styles SET completion_effect = 'ripple' WHERE id > 1"));
             fire(2);
             EXPECT_EQ(app().spare_count(), 0u) << "the glow with an effect did not take the spare";
         },
         {kBands[1]}},
        {"three glows due together",
         [this] {
             std::array<std::optional<Result<void>>, 3> shown;
             std::atomic<int> done = 0;
             for (std::int64_t id = 1; id <= 3; ++id)
                 rt_.spawn([&, id] {
                     shown[id - 1] = overlay::spawn_for_firing(context(), id, id);
                     ++done;
                 });
             ASSERT_TRUE(app().run_until([&] { return done == 3; }, 20s));
             for (auto& s : shown) ASSERT_TRUE(*s) << s->error().chain();
         },
         {kBands.begin(), kBands.end()}},
        {"a glow brought back by undo",
         [this] {
             fire(3);
             auto dismissed = on_worker(rt_, [&] { return overlay::dismiss(context(), 3, "shortcut"); });
             ASSERT_TRUE(dismissed && *dismissed);
             ASSERT_TRUE(app().run_until([] { return glow_top_levels().empty(); }, 5s));
             auto undone = on_worker(rt_, [&] { return overlay::undo_dismiss(context(), 3); });
             ASSERT_TRUE(undone) << undone.error().chain();
         },
         {kBands[2]}},
        {"a preview",
         [this] {
             auto shown = on_worker(rt_, [&] { return overlay::spawn_preview(context(), solid_style(kBands[1]), "Tea", "1"); });
             ASSERT_TRUE(shown) << shown.error().chain();
         },
         {kBands[1]}},
        {"a glow whose compositor restarts under it",
         [this] {
             fire(1);
             ASSERT_TRUE(app().run_until([] { return kBands[0].shows(pixel(kBands[0].x, kBands[0].y)); }, 5s));
             desktop_->restart_compositor();
             app().run_until([] { return false; }, 1s);  // the glow settles under the new compositor
         },
         {kBands[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.show();
        if (HasFatalFailure()) return;
        expect_glows_let_the_pointer_through(*below_, c.bands);
        // Next case on a clear screen.
        for (const auto& label : app().window_labels())
            if (label != "settings") (void)app().close(label);
        (void)on_worker(rt_, [&] { return overlay::stop_preview(context()); });
        state_ = overlay::OverlayState::create();
        ASSERT_TRUE(app().run_until([] { return glow_top_levels().empty(); }, 5s)) << "glows stayed on screen";
        ASSERT_TRUE(pool_->execute("UPDATE glow_styles SET completion_effect = 'none'"));
    }
}

// Other programs' override-redirect windows stay above glows: a popup opened over a glowing
// edge keeps its own colour, and a lock screen that raises itself whenever it is covered,
// mapped before a glow is due, stays above the glow without the two trading places.
TEST_F(WindowManager, OtherProgramsPopupsAndLockScreensStayAboveGlows) {
    const Band& top = kBands[0];
    fire(1);
    ASSERT_TRUE(app().run_until([&] { return top.shows(pixel(top.x, top.y)); }, 5s)) << "the glow never showed";
    {
        ForeignPopup menu(top.x - 100, 0, 200, 120, {255, 255, 255});
        // Long enough for a stacking check, and for the glow's keeper to have answered the map.
        app().run_until([] { return false; }, 600ms);
        Rgb seen;
        EXPECT_TRUE(menu.shows(seen = pixel(top.x, top.y))) << "the menu is tinted by the glow: " << describe(seen);
    }
    clear_glows();

    const Rgb lock_colour{40, 40, 40};
    ForeignPopup locker(0, 0, 1280, 1024, lock_colour, true);
    app().run_until([] { return false; }, 500ms);
    const int raises_before = locker.raises();
    fire(2);
    ASSERT_TRUE(app().run_until([] { return !glow_top_levels().empty(); }, 10s)) << "the glow never mapped";
    const auto watched = 3s;
    app().run_until([] { return false; }, watched);
    EXPECT_LE(locker.raises() - raises_before, 2 * 3) << "the lock screen and the glow traded places";
    for (::Window glow : glow_top_levels()) EXPECT_TRUE(locker.above(glow)) << "a glow lies above the lock screen";
    const Band& left = kBands[1];
    Rgb seen;
    EXPECT_TRUE(locker.shows(seen = pixel(left.x, left.y))) << "the glow shows through the lock screen: "
                                                            << describe(seen);
}

// A glow on the second of two monitors, here a window off the origin, stays where it was when
// a compositor starts under it and its window is made anew.
TEST_F(WindowManager, AGlowOffTheOriginKeepsItsPlaceWhenTheCompositorStarts) {
    const GlowStyle style = solid_style(kBands[0]);
    shell::Monitor second;
    second.name = "second";
    second.x = 400;
    second.y = 300;
    second.width = 640;
    second.height = 480;
    const std::string label = "overlay-preview-offset-1-m1";
    auto built = on_worker(rt_, [&] { return overlay::build_overlay_window(app(), label, second, style, ""); });
    ASSERT_TRUE(built) << built.error().chain();
    ASSERT_TRUE(app().show(label));
    overlay::make_click_through(app(), label);
    const auto place_of_glow = [] {
        const auto tops = glow_top_levels();
        if (tops.size() != 1) return std::string("windows: " + std::to_string(tops.size()));
        XWindowAttributes a;
        XGetWindowAttributes(xdisplay(), tops[0], &a);
        return fmt::format("{}x{}+{}+{}", a.width, a.height, a.x, a.y);
    };
    const Band in_band{"top", "#ff0000", 720, 312};
    ASSERT_TRUE(app().run_until([&] { return in_band.shows(pixel(in_band.x, in_band.y)); }, 10s))
        << "the glow never showed: " << place_of_glow();
    EXPECT_EQ(place_of_glow(), "640x480+400+300");

    desktop_->restart_compositor();
    Rgb seen;
    EXPECT_TRUE(app().run_until([&] { return in_band.shows(seen = pixel(in_band.x, in_band.y)); }, 10s))
        << "the glow left its place: " << describe(seen) << ", " << place_of_glow();
    app().run_until([] { return false; }, 1s);
    EXPECT_EQ(place_of_glow(), "640x480+400+300");
    EXPECT_FALSE(kBands[0].shows(seen = pixel(kBands[0].x, kBands[0].y))) << "a glow is drawn at the origin";
}

// A glow handing its dismissal to its page for the effect, with the compositor stopped a
// moment later, which drops the page's answer: the glow closes all the same.
TEST_F(WindowManager, ADismissalWhoseCompositorStopsDuringTheHandOverClosesTheGlow) {
    ASSERT_TRUE(pool_->execute("UPDATE glow_styles SET completion_effect = 'ripple'"));
    std::int64_t firing = 0;
    for (const auto delay : {10ms, 60ms}) {
        SCOPED_TRACE(fmt::format("stopped {} ms after the dismissal", delay.count()));
        ++firing;
        const Band& band = kBands[static_cast<std::size_t>(firing - 1)];
        fire(firing);
        ASSERT_TRUE(app().run_until([&] { return band.shows(pixel(band.x, band.y)); }, 10s)) << "the glow never showed";
        const std::string label = glow_label(firing);
        auto dismissed = on_worker(rt_, [&] { return overlay::dismiss(context(), firing, "shortcut"); });
        ASSERT_TRUE(dismissed && *dismissed);
        std::this_thread::sleep_for(delay);
        desktop_->stop_compositor();
        EXPECT_TRUE(app().run_until([&] { return !app().has_window(label) && glow_top_levels().empty(); }, 8s))
            << "the dismissed glow stayed";
        desktop_->start_compositor();
        if (HasFatalFailure()) return;
    }
}

// The program as a person runs it: three reminders fall due together each minute, for two
// minutes, over the full-screen window.
TEST_F(WindowManager, ThreeRemindersDueEachMinuteOverAFullScreenWindow) {
    if (manager_name().empty()) GTEST_SKIP() << "a window manager's run shows what it does to the program's glows";
    TempDir home;
    const auto data_dir = home / "app.vorlix.desktop";
    {
        auto pool = db::init_db(data_dir);
        ASSERT_TRUE(pool) << pool.error().chain();
        for (const Band& band : kBands) {
            ASSERT_TRUE(pool->execute(
                fmt::format("INSERT INTO glow_styles ({}) VALUES ({})", kStyleColumns, style_values(band, "none"))));
            ASSERT_TRUE(pool->execute(
                "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, created_at, updated_at) VALUES "
                "('Stretch', '* * * * *', 15, (SELECT max(id) FROM glow_styles), 't', 't')"));
        }
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + home.path().string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VORLIX_BINARY, minimized = "--minimized";
    std::array<char*, 3> argv{binary.data(), minimized.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t program = 0;
    ASSERT_EQ(posix_spawn(&program, binary.c_str(), &quiet, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);

    const std::vector<Band> bands(kBands.begin(), kBands.end());
    const auto all_shown = [&] {
        return std::ranges::all_of(bands, [](const Band& b) { return b.shows(pixel(b.x, b.y)); });
    };
    for (int minute = 0; minute < 2 && !HasFailure(); ++minute) {
        SCOPED_TRACE(fmt::format("minute {}", minute + 1));
        EXPECT_TRUE(app().run_until(all_shown, 75s)) << "the three glows did not show";
        expect_glows_let_the_pointer_through(*below_, bands);
        // Each ends by its timeout before the next minute's.
        EXPECT_TRUE(app().run_until([] { return glow_top_levels().empty(); }, 30s));
    }
    stop(program);
}

}  // namespace
}  // namespace vorlix::testing
