// Unmanaged glow windows in the stack. No window manager stacks an override-redirect window, so
// one that maps or raises a window (a full-screen video, a window clicked to the front) puts it
// above the glow; the shell watches the root's children while a glow is on screen and puts its
// own back above the managed windows. Other programs' override-redirect windows (menus,
// tooltips, notifications, lock screens and savers) stay above glows: a glow is put beneath
// them when it maps, and is never restacked in answer to one, so a locker that raises itself
// when covered has nobody to trade places with.
#include "gtk/shell_impl.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <unordered_set>

namespace vorlix::shell {

namespace {
// Restacking answers a burst of changes (a manager restacks many windows at once) once.
constexpr guint kStackingQuietMs = 20;

// A glow on screen: what the checks keep in place.
bool shown_unmanaged(const Window& w) { return w.unmanaged && gtk_widget_get_mapped(w.window); }

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* x = static_cast<XEvent*>(xevent);
    if (x->type == MapNotify || x->type == ConfigureNotify) static_cast<GtkApp::Impl*>(data)->check_stacking_later();
    return GDK_FILTER_CONTINUE;
}

Display* root_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
}  // namespace

void GtkApp::Impl::watch_stacking() {
    if (watching_stacking) return;
    watching_stacking = true;
    GdkWindow* root = gdk_get_default_root_window();
    const ::Window root_id = GDK_WINDOW_XID(root);
    // Added to what the toolkit already asks of the root, not in its place.
    XWindowAttributes attributes;
    XGetWindowAttributes(root_display(), root_id, &attributes);
    root_mask_before = attributes.your_event_mask;
    XSelectInput(root_display(), root_id, root_mask_before | SubstructureNotifyMask);
    gdk_window_add_filter(root, on_root_event, this);
}

void GtkApp::Impl::unwatch_stacking() {
    if (stacking_check != 0) g_source_remove(stacking_check);
    stacking_check = 0;
    if (!watching_stacking) return;
    watching_stacking = false;
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_remove_filter(root, on_root_event, this);
    if ((root_mask_before & SubstructureNotifyMask) == 0) {
        XWindowAttributes attributes;
        XGetWindowAttributes(root_display(), GDK_WINDOW_XID(root), &attributes);
        XSelectInput(root_display(), GDK_WINDOW_XID(root), attributes.your_event_mask & ~SubstructureNotifyMask);
    }
}

void GtkApp::Impl::check_stacking_later() {
    if (stacking_check != 0) return;
    // With no glow shown, the desktop's restacking is not watched at all.
    if (std::ranges::none_of(windows, [](const auto& w) { return shown_unmanaged(*w); })) {
        unwatch_stacking();
        return;
    }
    stacking_check = g_timeout_add(kStackingQuietMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->stacking_check = 0;
        impl->place_glows_in_stack(false);
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::Impl::place_glows_in_stack(bool mapped) {
    std::vector<::Window> ours;
    std::vector<XRectangle> areas;
    for (auto& w : windows) {
        if (!shown_unmanaged(*w)) continue;
        GdkWindow* gdk_window = gtk_widget_get_window(w->window);
        ours.push_back(GDK_WINDOW_XID(gdk_window));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        const int scale = gdk_window_get_scale_factor(gdk_window);
        areas.push_back({static_cast<short>(x * scale), static_cast<short>(y * scale),
                         static_cast<unsigned short>(gdk_window_get_width(gdk_window) * scale),
                         static_cast<unsigned short>(gdk_window_get_height(gdk_window) * scale)});
    }
    if (ours.empty()) return;
    const std::unordered_set<::Window> ids(ours.begin(), ours.end());
    Display* display = root_display();
    GdkDisplay* gdk_display = gdk_display_get_default();
    ::Window root_id = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Windows of other programs come and go meanwhile: one gone is no error of ours.
    gdk_x11_display_error_trap_push(gdk_display);
    if (XQueryTree(display, GDK_WINDOW_XID(gdk_get_default_root_window()), &root_id, &parent, &children, &count) == 0) {
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return;
    }
    // Bottom to top. The glows belong just above the topmost managed window that shows; a
    // managed window above the lowest glow, over its area, covers it.
    ::Window topmost_managed = 0;
    bool seen_ours = false, covered = false;
    for (unsigned int i = 0; i < count; ++i) {
        if (ids.contains(children[i])) {
            seen_ours = true;
            continue;
        }
        XWindowAttributes a;
        // Unmapped windows, and the manager's thin or off-screen helpers, cover nothing.
        if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable || a.width <= 1 ||
            a.height <= 1 || a.override_redirect)
            continue;
        topmost_managed = children[i];
        if (seen_ours && !covered)
            covered = std::ranges::any_of(areas, [&](const XRectangle& r) {
                return a.x < r.x + r.width && r.x < a.x + a.width && a.y < r.y + r.height && r.y < a.y + a.height;
            });
    }
    if (children != nullptr) XFree(children);
    // Only a managed window raised over a glow, or a glow just mapped on top of everything,
    // moves it; another program's override-redirect window never does.
    if (covered || mapped) {
        // In the order they were made, so glows keep their order among themselves.
        XWindowChanges change{};
        if (topmost_managed != 0) {
            change.sibling = topmost_managed;
            change.stack_mode = Above;
            XConfigureWindow(display, ours.front(), CWSibling | CWStackMode, &change);
        } else {
            XLowerWindow(display, ours.front());
        }
        for (std::size_t i = 1; i < ours.size(); ++i) {
            change.sibling = ours[i - 1];
            change.stack_mode = Above;
            XConfigureWindow(display, ours[i], CWSibling | CWStackMode, &change);
        }
        XFlush(display);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace vorlix::shell
