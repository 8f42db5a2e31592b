// Unmanaged glow windows above everything else. No window manager stacks an override-redirect
// window, so one that maps or raises a window (a full-screen video, a window clicked to the
// front) puts it above the glow; the shell watches the root's children and raises its own again.
#include "gtk/shell_impl.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <unordered_set>

namespace vorlix::shell {

namespace {
// Raising answers a burst of restacking (a manager restacks many windows at once) once.
constexpr guint kStackingQuietMs = 20;
// A compositor that has just taken the screen is still setting itself up.
constexpr guint kRenewAfterMs = 300;

// A glow on screen: what the checks keep above.
bool shown_unmanaged(const Window& w) { return w.unmanaged && gtk_widget_get_mapped(w.window); }

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* x = static_cast<XEvent*>(xevent);
    if (x->type == MapNotify || x->type == ConfigureNotify) static_cast<GtkApp::Impl*>(data)->check_stacking_later();
    return GDK_FILTER_CONTINUE;
}
}  // namespace

void GtkApp::Impl::watch_stacking(GdkScreen* screen) {
    if (watching_stacking) return;
    watching_stacking = true;
    GdkWindow* root = gdk_screen_get_root_window(screen);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(root));
    const ::Window root_id = GDK_WINDOW_XID(root);
    // Added to what the toolkit already asks of the root, not in its place.
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root_id, &attributes);
    XSelectInput(display, root_id, attributes.your_event_mask | SubstructureNotifyMask);
    gdk_window_add_filter(root, on_root_event, this);
}

void GtkApp::Impl::unwatch_stacking() {
    if (stacking_check != 0) g_source_remove(stacking_check);
    stacking_check = 0;
    if (renew_timer != 0) g_source_remove(renew_timer);
    renew_timer = 0;
    if (watching_stacking) gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, this);
    watching_stacking = false;
}

void GtkApp::Impl::check_stacking_later() {
    if (stacking_check != 0) return;
    // With no glow shown, the desktop's restacking wakes nothing.
    if (std::ranges::none_of(windows, [](const auto& w) { return shown_unmanaged(*w); })) return;
    stacking_check = g_timeout_add(kStackingQuietMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->stacking_check = 0;
        impl->keep_unmanaged_above();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::Impl::keep_unmanaged_above() {
    std::vector<GdkWindow*> ours;
    std::unordered_set<::Window> ids;
    std::vector<XRectangle> areas;
    for (auto& w : windows) {
        if (!shown_unmanaged(*w)) continue;
        GdkWindow* gdk_window = gtk_widget_get_window(w->window);
        ours.push_back(gdk_window);
        ids.insert(GDK_WINDOW_XID(gdk_window));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        const int scale = gdk_window_get_scale_factor(gdk_window);
        areas.push_back({static_cast<short>(x * scale), static_cast<short>(y * scale),
                         static_cast<unsigned short>(gdk_window_get_width(gdk_window) * scale),
                         static_cast<unsigned short>(gdk_window_get_height(gdk_window) * scale)});
    }
    if (ours.empty()) return;
    GdkWindow* root = gdk_get_default_root_window();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(root));
    ::Window root_id = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Windows of other programs come and go meanwhile: one gone is no error of ours.
    GdkDisplay* gdk_display = gdk_window_get_display(root);
    gdk_x11_display_error_trap_push(gdk_display);
    if (XQueryTree(display, GDK_WINDOW_XID(root), &root_id, &parent, &children, &count) == 0) {
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return;
    }
    // Bottom to top: anything shown above the lowest of ours covers a glow.
    bool seen_ours = false, covered = false;
    for (unsigned int i = 0; i < count && !covered; ++i) {
        if (ids.contains(children[i])) {
            seen_ours = true;
            continue;
        }
        if (!seen_ours) continue;
        XWindowAttributes a;
        // Unmapped windows, and the manager's thin or off-screen helpers, cover nothing.
        if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable || a.width <= 1 ||
            a.height <= 1)
            continue;
        covered = std::ranges::any_of(areas, [&](const XRectangle& r) {
            return a.x < r.x + r.width && r.x < a.x + a.width && a.y < r.y + r.height && r.y < a.y + a.height;
        });
    }
    if (children != nullptr) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    if (!covered) return;
    // In the order they were made, so glows keep their order among themselves.
    for (GdkWindow* gdk_window : ours) gdk_window_raise(gdk_window);
}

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
    // A compositor that starts (xfwm4 restarted, say) may never draw an override-redirect
    // window that was already there, whatever is done to it, mapped again or raised: a new X
    // window it draws like any other. The widget keeps its view, page and place.
    for (auto* list : {&windows, &spares})
        for (auto& w : *list) {
            if (!w->unmanaged || !gtk_widget_get_realized(w->window)) continue;
            const bool mapped = gtk_widget_get_mapped(w->window);
            if (mapped) gtk_widget_hide(w->window);
            gtk_widget_unrealize(w->window);
            gtk_widget_realize(w->window);
            if (mapped) gtk_widget_show(w->window);
        }
    run_motion_clock();
}

}  // namespace vorlix::shell
