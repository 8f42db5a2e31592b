// Glow windows on the X server: their visible shape without a compositor, their place and
// size in physical pixels, the dock type hint and the empty input shape.
#include <algorithm>

#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

// On a screen without a compositor an RGBA window shows black wherever it draws nothing:
// there the window's visible shape is cut to its bands; with a compositor it is whole.
void apply_band_shape(Window& w) {
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    if (gdk_window == nullptr || !w.drawn_edges) return;
    if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        gdk_window_shape_combine_region(gdk_window, nullptr, 0, 0);
        return;
    }
    const int width = gtk_widget_get_allocated_width(w.window);
    const int height = gtk_widget_get_allocated_height(w.window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    const int band = static_cast<int>(std::clamp<std::int64_t>(w.band_px / scale, 0, std::max(width, height)));
    cairo_region_t* region = cairo_region_create();
    // An empty region for a glow that draws nothing: all of it would be black.
    for (const auto& edge : *w.drawn_edges) {
        cairo_rectangle_int_t r{0, 0, 0, 0};
        if (edge == "top") r = {0, 0, width, band};
        else if (edge == "bottom") r = {0, height - band, width, band};
        else if (edge == "left") r = {0, 0, band, height};
        else if (edge == "right") r = {width - band, 0, band, height};
        else continue;
        cairo_region_union_rectangle(region, &r);
    }
    gdk_window_shape_combine_region(gdk_window, region, 0, 0);
    cairo_region_destroy(region);
}

void set_window_opacity(Window& w, double opacity) {
    // On the X window, which the compositor applies. GTK would paint an RGBA window's opacity
    // itself, redrawing the whole window from the view on every frame of a pulse.
    gtk_widget_realize(w.window);
    if (GdkWindow* gdk_window = gtk_widget_get_window(w.window)) gdk_window_set_opacity(gdk_window, opacity);
}

bool screen_composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

bool wants_compositing(const Window& w) { return w.motion && w.motion->effect && screen_composited(); }

std::string page_path(const Window& w) {
    if (!w.motion) return w.url;
    const auto hash = w.url.find('#');
    std::string path = w.url.substr(0, hash);
    path += path.find('?') == std::string::npos ? "?" : "&";
    path += "still=1";
    if (hash != std::string::npos) path += w.url.substr(hash);
    return path;
}

void GtkApp::Impl::watch_compositing(GdkScreen* screen) {
    if (watching_compositing) return;
    watching_compositing = true;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->follow_compositing();
                         if (screen_composited()) impl->renew_unmanaged_windows_later();
                         for (auto& w : impl->windows) apply_band_shape(*w);
                     }),
                     this);
}

void GtkApp::Impl::follow_compositing() {
    // Spares never composite and stay as they are.
    for (auto& w : windows)
        if (w->compositing != wants_compositing(*w)) rebuild_view(*w);
    run_motion_clock();
}

namespace {
double clock_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

// 30 frames a second: smooth to the eye, and each frame repaints the whole window in the
// compositor and the X server.
constexpr guint kMotionFrameMs = 33;

// A window looked up again by its label when an asynchronous call ends: it may be gone.
struct WindowRef {
    GtkApp::Impl* impl;
    std::string label;
};

// Runs `fn` on the window `ms` from now, if it is still there then.
struct WindowTimer {
    WindowRef ref;
    void (*fn)(GtkApp::Impl&, Window&);
};
guint on_window_later(GtkApp::Impl* impl, const std::string& label, guint ms, void (*fn)(GtkApp::Impl&, Window&)) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean {
        auto* timer = static_cast<WindowTimer*>(data);
        if (Window* w = timer->ref.impl->find(timer->ref.label)) timer->fn(*timer->ref.impl, *w);
        return G_SOURCE_REMOVE;
    }, new WindowTimer{{impl, label}, fn}, [](gpointer data) { delete static_cast<WindowTimer*>(data); });
}
}  // namespace

void GtkApp::Impl::request_show(Window& w) {
    if (w.motion && !w.loaded) w.life.wait_for_page();
    else show_window(w);
}

void GtkApp::Impl::page_loaded(Window& w) {
    if (w.life.waiting()) show_when_drawn(w);
}

void GtkApp::Impl::show_window(Window& w) {
    if (w.motion) {
        // A glow dismissed before it could show closes unseen.
        if (!w.life.show(clock_ms())) return;
        if (w.life.window_moves()) set_window_opacity(w, window_opacity(*w.motion, w.life.times(), clock_ms()));
    }
    gtk_widget_show(w.window);
    run_motion_clock();
}

void GtkApp::Impl::close_window(Window& w) {
    if (w.motion) {
        const GlowLife::Close close = w.life.close(clock_ms());
        if (close.when == GlowLife::Close::When::OnAnswer) return;  // once the effect has been seen
        if (close.when == GlowLife::Close::When::Later) {
            close_later(w.label, close.delay_ms);
            return;
        }
    }
    gtk_widget_destroy(w.window);
}

void GtkApp::Impl::close_later(const std::string& label, double ms) {
    on_window_later(this, label, static_cast<guint>(std::max(0.0, ms)),
                    [](GtkApp::Impl&, Window& w) { gtk_widget_destroy(w.window); });
}

void GtkApp::Impl::show_when_drawn(Window& w) {
    webkit_web_view_call_async_javascript_function(
        w.view,
        // No animation frame: a hidden view has none.
        "for (let i = 0; i < 200 && !document.querySelector('.root'); i++)"
        "  await new Promise((r) => setTimeout(r, 5));"
        "return true;",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WindowRef> pending(static_cast<WindowRef*>(data));
            (void)finish_true(source, result);  // shown all the same when the page never draws
            Window* w = pending->impl->find(pending->label);
            if (w != nullptr && w->view == WEBKIT_WEB_VIEW(source) && w->life.waiting()) pending->impl->show_window(*w);
        },
        new WindowRef{this, w.label});
}

void GtkApp::Impl::run_motion_clock() {
    if (motion_clock != 0) return;
    motion_clock = g_timeout_add_full(G_PRIORITY_HIGH_IDLE, kMotionFrameMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->tick_motion()) return G_SOURCE_CONTINUE;
        impl->motion_clock = 0;
        return G_SOURCE_REMOVE;
    }, this, nullptr);
    tick_motion();
}

bool GtkApp::Impl::tick_motion() {
    // The window's opacity shows only through a compositor: without one the glow stands
    // steady at its style's opacity, and the clock rests until one comes.
    if (!screen_composited()) return false;
    const double now = clock_ms();
    bool moving = false;
    for (auto& w : windows) {
        if (!w->motion || !w->life.window_moves()) continue;
        const GlowMotion& m = *w->motion;
        const MotionTimes& times = w->life.times();
        set_window_opacity(*w, window_opacity(m, times, now));
        const bool fading_in = now < times.shown_ms + static_cast<double>(m.fade_in_ms);
        const bool fading_out = times.dismissed_ms && !m.effect_without_fade &&
                                now < *times.dismissed_ms + static_cast<double>(m.fade_out_ms);
        if (m.pulse || fading_in || fading_out) moving = true;
    }
    return moving;
}

namespace {
// A refresh waits this long after a draw, so that the draws of one change come first.
constexpr guint kRefreshQuietMs = 30;
// Each step ends once the view has drawn twice at its new size (the old copy, then the
// page), or after this long.
constexpr guint kRefreshStepMs = 250;
// While other glows' pages are still being built, a refresh waits, looking again this often.
constexpr guint kRefreshHeldMs = 100;
// A view widened back and drawn is watched this long: another drawing of the page then lies
// over the fresh copy, and the refresh starts again, a few times at most.
constexpr guint kRefreshSettleMs = 100;
constexpr int kRefreshRestarts = 3;

guint refresh_later(GtkApp::Impl* impl, const Window& w, guint ms) {
    return on_window_later(impl, w.label, ms, [](GtkApp::Impl& app, Window& found) {
        found.refresh.timer = 0;
        app.refresh_step(found);
    });
}

void cancel_refresh_timer(Window& w) {
    if (w.refresh.timer != 0) g_source_remove(w.refresh.timer);
    w.refresh.timer = 0;
}

// A glow whose view keeps a copy of a translucent page that stands still.
bool keeps_still_copy(const Window& w) { return w.motion && w.life.window_moves() && !w.compositing; }

// Glows due together: each page still being built has the shown ones drawn again, so their
// refresh would have to be done again for every one of them.
bool glows_being_built(const std::vector<std::unique_ptr<Window>>& windows) {
    return std::ranges::any_of(windows, [](const auto& w) { return w->motion && w->life.waiting(); });
}

using Step = Window::CopyRefresh::Step;
}  // namespace

void GtkApp::Impl::forget_refresh(Window& w) {
    cancel_refresh_timer(w);
    w.refresh = {};
}

void GtkApp::Impl::refresh_shown_glows(const Window& except) {
    // One still settling after a refresh too: the new page's drawing would pile over its copy
    // just after the settling ends.
    for (auto& w : windows)
        if (w.get() != &except && keeps_still_copy(*w) &&
            (w->refresh.step == Step::None || w->refresh.step == Step::Settling)) {
            cancel_refresh_timer(*w);
            w->refresh.step = Step::Pending;
            refresh_step(*w);
        }
}

void GtkApp::Impl::view_drawn(Window& w) {
    if (!keeps_still_copy(w) || w.refresh.step == Step::Pending) return;
    if (w.refresh.step == Step::None) {
        w.refresh.step = Step::Pending;
        w.refresh.timer = refresh_later(this, w, kRefreshQuietMs);
        return;
    }
    if (w.refresh.step == Step::Settling) {
        if (w.refresh.restarts >= kRefreshRestarts) return;
        ++w.refresh.restarts;
        w.refresh.step = Step::Pending;
        refresh_step(w);
        return;
    }
    // A draw of the step counts once the view has the step's size.
    const int step_height = gtk_widget_get_allocated_height(w.window) - (w.refresh.step == Step::Narrowed ? 1 : 0);
    if (gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) == step_height && ++w.refresh.draws >= 2) refresh_step(w);
}

// Without compositing WebKit keeps a copy of the page in the UI process and lays each update
// of a translucent page over it, so a page drawn twice shows twice as dense (a band at .5
// reaches .75). A new page in the shared web process has the others drawn again. A view of
// another size starts a fresh copy: narrowed by a pixel and widened back, the glow is exact
// again, and no frame between shows more than the denser copy did.
void GtkApp::Impl::refresh_step(Window& w) {
    cancel_refresh_timer(w);
    w.refresh.draws = 0;
    switch (w.refresh.step) {
    case Step::None:
        return;
    case Step::Pending:
        // Once, after the last of them: the glows drawn meanwhile show on top of each other.
        if (glows_being_built(windows)) {
            w.refresh.timer = refresh_later(this, w, kRefreshHeldMs);
            return;
        }
        w.refresh.step = Step::Narrowed;
        gtk_widget_set_margin_bottom(GTK_WIDGET(w.view), 1);
        break;
    case Step::Narrowed:
        w.refresh.step = Step::Widened;
        gtk_widget_set_margin_bottom(GTK_WIDGET(w.view), 0);
        break;
    case Step::Widened:
        w.refresh.step = Step::Settling;
        w.refresh.timer = refresh_later(this, w, kRefreshSettleMs);
        return;
    case Step::Settling:
        w.refresh.step = Step::None;
        w.refresh.restarts = 0;
        return;
    }
    w.refresh.timer = refresh_later(this, w, kRefreshStepMs);
}

bool GtkApp::Impl::begin_dismissal(Window& w) {
    const double now = clock_ms();
    // A glow not on screen yet has nothing to play: it closes unseen.
    const bool page_plays = w.compositing && w.life.on_screen();
    if (!w.life.dismiss(now, page_plays)) return false;
    if (!page_plays) {
        run_motion_clock();
        return false;
    }
    // The page takes over where the window's opacity is: the pulse's phase and the fade.
    const MotionTimes& times = w.life.times();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "phase", g_variant_new_double(now - times.shown_ms));
    g_variant_builder_add(&args, "{sv}", "fade", g_variant_new_double(fade_factor(*w.motion, times, now)));
    webkit_web_view_call_async_javascript_function(
        w.view, "const glow = window.__vorlixGlow; return glow ? await glow.dismiss(phase, fade) : false;", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WindowRef> hand(static_cast<WindowRef*>(data));
            const bool taken = finish_true(source, result);
            Window* w = hand->impl->find(hand->label);
            if (w == nullptr || w->view != WEBKIT_WEB_VIEW(source)) return;
            // The page has drawn the dismissal's first frame: from here it is the whole picture.
            // A page that could not take over fades on the window like any still glow.
            w->life.page_answered(taken, clock_ms());
            if (taken) set_window_opacity(*w, 1);
            else hand->impl->run_motion_clock();
            if (const auto held = w->life.held_close_ms()) hand->impl->close_later(w->label, *held);
        },
        new WindowRef{this, w.label});
    return true;
}

void GtkApp::begin_dismissal(std::string_view label, std::string payload_json) {
    post_work_to_main([impl = impl_.get(), label = std::string(label), payload = std::move(payload_json)] {
        Window* w = impl->find(label);
        if (w == nullptr) return;
        // A glow's page does not fade: its window does, or its page is handed the dismissal
        // with the pulse's phase (its own listener would start it from nothing).
        if (w->motion && impl->begin_dismissal(*w)) return;
        impl->deliver(*w, "overlay:dismiss-begin", payload);
    });
}

namespace {
// GTK sizes in application pixels; the program speaks physical ones.
int to_logical(GtkWidget* widget, std::int64_t physical) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return static_cast<int>(physical / scale);
}
}  // namespace

Result<void> GtkApp::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    return with_window(*this, *impl_, label, [&](Window& w) {
        gtk_window_move(GTK_WINDOW(w.window), to_logical(w.window, x), to_logical(w.window, y));
    });
}

Result<void> GtkApp::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    return with_window(*this, *impl_, label, [&](Window& w) {
        const int lw = to_logical(w.window, width), lh = to_logical(w.window, height);
        // A window that is not resizable keeps its size request, not a resize.
        gtk_widget_set_size_request(w.window, lw, lh);
        gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
    });
}

Result<void> GtkApp::set_dock_type_hint(std::string_view label) {
    return with_window(*this, *impl_, label,
                       [](Window& w) { gtk_window_set_type_hint(GTK_WINDOW(w.window), GDK_WINDOW_TYPE_HINT_DOCK); });
}

void clear_input_shape(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
    cairo_region_destroy(empty);
    // Flushed at once, or a click sent right after could still land on the window.
    gdk_display_sync(gtk_widget_get_display(window));
}

Result<void> GtkApp::make_click_through(std::string_view label) {
    Result<void> result;
    auto found = with_window(*this, *impl_, label, [&](Window& w) {
        // A glow waiting for its page to load is not shown yet: its shape is set beforehand.
        if (w.life.waiting()) gtk_widget_realize(w.window);
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (gdk_window == nullptr) {
            result = fail("not realised", ErrorKind::WindowNotRealised);
            return;
        }
        clear_input_shape(w.window);
    });
    if (!found) return found;
    return result;
}

}  // namespace vorlix::shell
