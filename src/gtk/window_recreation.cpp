// Glow windows made anew for a compositor that has just taken the screen. One that starts
// (xfwm4 restarted, say) may never draw an override-redirect window that was already there,
// whatever is done to it, mapped again or raised: a new X window it draws like any other.
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// A compositor that has just taken the screen is still setting itself up.
constexpr guint kRenewAfterMs = 300;
}  // namespace

void GtkApp::Impl::renew_unmanaged_windows_later() {
    if (renew_timer != 0) return;
    renew_timer = g_timeout_add(kRenewAfterMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->renew_timer = 0;
        if (screen_composited()) impl->renew_unmanaged_windows();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::Impl::renew_unmanaged_windows() {
    // The widget keeps its view, page and size; its place is given again, as the toolkit
    // forgets it with the X window.
    bool remapped = false;
    for (auto* list : {&windows, &spares})
        for (auto& w : *list) {
            if (!w->unmanaged || !gtk_widget_get_realized(w->window)) continue;
            const bool mapped = gtk_widget_get_mapped(w->window);
            if (mapped) gtk_widget_hide(w->window);
            gtk_widget_unrealize(w->window);
            if (w->place) gtk_window_move(GTK_WINDOW(w->window), w->place->first, w->place->second);
            gtk_widget_realize(w->window);
            if (!mapped) continue;
            // The new X window starts opaque: it shows at the glow's opacity from its first frame.
            set_motion_opacity(*w, clock_ms());
            gtk_widget_show(w->window);
            remapped = true;
        }
    if (remapped) {
        // Hidden for a moment, the glows stopped the watch of the desktop's restacking.
        watch_stacking();
        place_glows_in_stack(true);
    }
    run_motion_clock();
}

}  // namespace vorlix::shell
