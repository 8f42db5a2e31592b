// A message a person must read, in a window of its own: the program has no page to show it
// in (a start-up that failed has built none).
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {

// Marks a message window with the shell's state that shows it.
constexpr const char* kMessageKey = "vorlix-message";

struct Waiting {
    GMainLoop* loop;
    GtkWidget* window;
};

void finish(Waiting& w) {
    if (w.window == nullptr) return;
    gtk_widget_destroy(w.window);
    w.window = nullptr;
    g_main_loop_quit(w.loop);
}

}  // namespace

void GtkApp::show_message(std::string_view title, std::string_view summary, std::string_view detail) {
    run_on_main([&] {
        // A plain window rather than a GtkMessageDialog: a dialog with no window to belong to
        // complains about it on standard error, beside the message that matters.
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_container_set_border_width(GTK_CONTAINER(window), 18);
        g_object_set_data(G_OBJECT(window), kMessageKey, impl_.get());

        GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
        GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        GtkWidget* head = gtk_label_new(nullptr);
        char* markup = g_markup_printf_escaped("<b>%s</b>", std::string(summary).c_str());
        gtk_label_set_markup(GTK_LABEL(head), markup);
        g_free(markup);
        gtk_label_set_xalign(GTK_LABEL(head), 0);
        // Paths are long and have no spaces: wrapped anywhere, and selectable to be copied.
        GtkWidget* text = gtk_label_new(std::string(detail).c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
        gtk_label_set_selectable(GTK_LABEL(text), TRUE);
        gtk_widget_set_can_focus(text, FALSE);
        gtk_box_pack_start(GTK_BOX(texts), head, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(texts), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(body), icon, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(body), texts, TRUE, TRUE, 0);

        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        GtkWidget* close = gtk_button_new_with_mnemonic("_Close");
        gtk_container_add(GTK_CONTAINER(buttons), close);
        gtk_box_pack_start(GTK_BOX(rows), body, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(rows), buttons, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), rows);

        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        Waiting waiting{loop, window};
        // The button, the window's own close and Escape all close it.
        g_signal_connect_swapped(close, "clicked", G_CALLBACK(+[](Waiting* w) { finish(*w); }), &waiting);
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Waiting* w) -> gboolean {
                             finish(*w);
                             return TRUE;
                         }),
                         &waiting);
        g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, Waiting* w) -> gboolean {
                             if (key->keyval != GDK_KEY_Escape) return FALSE;
                             finish(*w);
                             return TRUE;
                         }),
                         &waiting);
        // Enter presses the one button.
        gtk_widget_set_can_default(close, TRUE);
        gtk_window_set_default(GTK_WINDOW(window), close);
        gtk_widget_grab_focus(close);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));

        impl_->message_loop = loop;
        g_main_loop_run(loop);
        impl_->message_loop = nullptr;
        finish(waiting);  // when exit() ended the wait
        g_main_loop_unref(loop);
    });
}

bool GtkApp::raise_message() {
    bool raised = false;
    run_on_main([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w != nullptr; w = w->next) {
            if (g_object_get_data(G_OBJECT(w->data), kMessageKey) != impl_.get()) continue;
            // Raised above what covers it and given the focus, deiconified when it was iconified.
            gtk_window_present(GTK_WINDOW(w->data));
            raised = true;
        }
        g_list_free(toplevels);
    });
    return raised;
}

}  // namespace vorlix::shell
