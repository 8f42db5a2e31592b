// Glow windows on the X server: their visible shape without a compositor, their place and
// size in physical pixels, the dock type hint and the empty input shape.
#include "shell/gtk/shell_impl.hpp"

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

bool wants_compositing() {
    // Without a compositor nothing shows through anyway, and a composited view never draws.
    // Every view follows the screen, the settings page too: then all share one web process.
    return gdk_screen_is_composited(gdk_screen_get_default());
}

void GtkApp::Impl::watch_compositing(GdkScreen* screen) {
    if (watching_compositing) return;
    watching_compositing = true;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->follow_compositing();
                         for (auto& w : impl->windows) apply_band_shape(*w);
                     }),
                     this);
}

void GtkApp::Impl::follow_compositing() {
    const bool compositing = wants_compositing();
    std::vector<GtkWidget*> stale_spares;
    for (auto& s : spares)
        if (s->compositing != compositing) stale_spares.push_back(s->window);
    for (GtkWidget* window : stale_spares) gtk_widget_destroy(window);  // leaves the spare list
    for (auto& w : windows)
        if (w->compositing != compositing) rebuild_view(*w);
    if (!stale_spares.empty()) replenish_spares_later(0);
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

Result<void> GtkApp::make_click_through(std::string_view label) {
    Result<void> result;
    auto found = with_window(*this, *impl_, label, [&](Window& w) {
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (gdk_window == nullptr) {
            result = fail("not realised");
            return;
        }
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
        // Flushed at once, or a click sent right after could still land on the window.
        gdk_display_sync(gtk_widget_get_display(w.window));
    });
    if (!found) return found;
    return result;
}

}  // namespace vorlix::shell
