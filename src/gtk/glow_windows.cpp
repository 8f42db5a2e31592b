// Glow windows on the X server: their visible shape without a compositor, their place and
// size in physical pixels, the dock type hint and the empty input shape; and their life from
// being asked to show to their close. The motion clock, the copy refresh, the dismissal's
// hand-over and the re-creation for a compositor have files of their own.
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

void set_motion_opacity(Window& w, double now_ms) {
    if (w.motion && w.life.window_moves()) set_window_opacity(w, window_opacity(*w.motion, w.life.times(), now_ms));
}

bool screen_composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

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
    // Only a dismissed glow's page playing its effect is composited; once the screen is not,
    // it cannot play it and closes. Collected first: a close leaves the list.
    if (!screen_composited()) {
        std::vector<Window*> playing;
        for (auto& w : windows)
            if (w->compositing) playing.push_back(w.get());
        for (Window* w : playing) close_if_dismissed(*w);
    }
    run_motion_clock();
}

guint on_window_later(GtkApp::Impl* impl, const std::string& label, guint ms, void (*fn)(GtkApp::Impl&, Window&)) {
    struct Timer {
        WindowRef ref;
        void (*fn)(GtkApp::Impl&, Window&);
    };
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean {
        auto* timer = static_cast<Timer*>(data);
        if (Window* w = timer->ref.impl->find(timer->ref.label)) timer->fn(*timer->ref.impl, *w);
        return G_SOURCE_REMOVE;
    }, new Timer{{impl, label}, fn}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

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
        set_motion_opacity(w, clock_ms());
    }
    gtk_widget_show(w.window);
    if (w.motion) check_glows_beside_pages();
    if (w.unmanaged) {
        watch_stacking();
        // Mapped on top of everything: beneath other programs' popups and lock screens at once.
        place_glows_in_stack(true);
    }
    if (w.first_shown && *w.first_shown) {
        // Shared by the glow's windows: the first of them on screen runs it for all.
        auto then = std::exchange(*w.first_shown, nullptr);
        then();
    }
    w.first_shown.reset();
    if (w.motion) run_motion_clock();
}

void GtkApp::when_first_shown(const std::vector<std::string>& labels, std::function<void()> then) {
    post_work_to_main([impl = impl_.get(), labels, then = std::move(then)]() mutable {
        auto shared = std::make_shared<std::function<void()>>(std::move(then));
        for (const auto& label : labels) {
            Window* w = impl->find(label);
            if (w == nullptr) continue;
            if (gtk_widget_get_mapped(w->window)) {
                auto now = std::exchange(*shared, nullptr);
                now();
                return;
            }
            w->first_shown = shared;
        }
        // None of them is left: the glow has gone, and nothing is to run for it.
    });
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

namespace {
// GTK sizes in application pixels; the program speaks physical ones.
int to_logical(GtkWidget* widget, std::int64_t physical) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return static_cast<int>(physical / scale);
}
}  // namespace

Result<void> GtkApp::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    return with_window(*this, *impl_, label, [&](Window& w) {
        w.place = {to_logical(w.window, x), to_logical(w.window, y)};
        gtk_window_move(GTK_WINDOW(w.window), w.place->first, w.place->second);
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
