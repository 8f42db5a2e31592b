// Each web view makes a hidden text view of its own (WebKit reads the toolkit's key bindings
// through it) and sets itself as its parent, but no container list holds it: destroying the
// view never unparents it, so the parent's reference outlives the view and the text view, its
// buffer, input method and gestures stayed behind, about 25 KB for every view ever made
// (measured: none of them was finalised). The shell unparents it when the view is destroyed;
// WebKit's own reference then goes with the view.
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {

struct Unlisted {
    GtkWidget* child = nullptr;  // cleared by GObject when the child is finalised
    GtkWidget* view = nullptr;
};

void on_view_destroy(GtkWidget* view, gpointer data) {
    auto* u = static_cast<Unlisted*>(data);
    // A later WebKit may unparent it itself.
    if (u->child != nullptr && gtk_widget_get_parent(u->child) == view) gtk_widget_unparent(u->child);
}

void forget(gpointer data, GClosure*) {
    auto* u = static_cast<Unlisted*>(data);
    if (u->child != nullptr) g_object_remove_weak_pointer(G_OBJECT(u->child), reinterpret_cast<gpointer*>(&u->child));
    delete u;
}

gboolean on_parent_set(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto* child = GTK_WIDGET(g_value_get_object(&params[0]));
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (parent == nullptr || !GTK_IS_TEXT_VIEW(child) || !WEBKIT_IS_WEB_VIEW(parent)) return TRUE;
    auto* u = new Unlisted{child, parent};
    g_object_add_weak_pointer(G_OBJECT(child), reinterpret_cast<gpointer*>(&u->child));
    g_signal_connect_data(parent, "destroy", G_CALLBACK(on_view_destroy), u, forget, GConnectFlags{});
    return TRUE;  // stays for every later view
}

}  // namespace

void release_unlisted_view_children() {
    static const bool installed = [] {
        g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once its class does; kept for good
        const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
        g_signal_add_emission_hook(parent_set, 0, on_parent_set, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace vorlix::shell
