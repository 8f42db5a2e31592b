// Web-view windows: one view, one content manager and one settings object per window.
#include "logging.hpp"
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {

constexpr const char* kHandlerName = "vorlix";

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    log::warn("vorlix_shell", "window {} failed to load {}: {}", static_cast<Window*>(data)->label, uri ? uri : "",
              error ? error->message : "");
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<Window*>(data);
    w->loaded = true;
    const char* uri = webkit_web_view_get_uri(view);
    log::debug("vorlix_shell", "window {} loaded {}", w->label, uri ? uri : "");
    w->app->page_loaded(*w);
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->app->view_drawn(*w);
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Every view of the shared process hears this: the recovery logs it once.
    log::debug("vorlix_shell", "the web process of window {} ended ({})", w->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                : "terminated");
    w->process_gone = true;
    w->app->recover_views_later();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->app->window_events && w->app->window_events(w->label, WindowEvent::CloseRequested)) return TRUE;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkApp::Impl* app = w->app;
    std::erase_if(app->windows, [w](const std::unique_ptr<Window>& p) { return p.get() == w; });
    std::erase_if(app->spares, [w](const std::unique_ptr<Window>& p) { return p.get() == w; });
    app->publish_labels();
}

}  // namespace

WebKitWebView* GtkApp::Impl::live_view(const Window& like) const {
    if (anchor_override) return *anchor_override;
    for (const auto* list : {&windows, &spares})
        for (const auto& w : *list)
            if (w.get() != &like && w->view != nullptr && !w->process_gone && !w->compositing &&
                in_glows_process(*w) == in_glows_process(like))
                return w->view;
    return nullptr;
}

void GtkApp::Impl::make_view(Window& w) {
    w.content = webkit_user_content_manager_new();
    // One content manager per view: a message's manager tells which view sent it.
    g_signal_connect(w.content, "script-message-with-reply-received::vorlix", G_CALLBACK(on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, nullptr);
    listen_to_console(w);
    if (w.handed_over) {
        // Before the page's scripts: the page takes this instead of its start-up.
        const std::string source = "window.__vorlixRestore = " + *w.handed_over + ";";
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w.content, script);
        webkit_user_script_unref(script);
        w.handed_over.reset();
    }

    // Settings of its own: what a window's builder sets on them stays that view's.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Made still, a glow's view too: it turns composited only for its effect (dismissal_handover.cpp).
    w.compositing = false;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Not webkit_web_view_new_with_related_view: it would hand over the other view's
    // content manager. The related view only has to be alive while this one is made.
    const auto new_view = [&](WebKitWebView* related) {
        return WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", w.content, "settings", settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", w.content, "settings", settings, nullptr));
    };
    // A new page in the shared process has the shown glows drawn again: each takes a fresh
    // copy now, which that drawing then joins.
    refresh_shown_glows(w);
    WebKitWebView* related = live_view(w);
    w.view = new_view(related);
    if (webkit_web_view_get_user_content_manager(w.view) != w.content) {
        // Seen when a window's view is made anew: the related view's manager was taken, and
        // the page's calls would reach another window's handler. A process of its own then.
        log::debug("vorlix_shell", "window {}: a related view did not keep its own content manager", w.label);
        g_object_unref(g_object_ref_sink(w.view));
        w.view = new_view(related = nullptr);
    }
    w.process_starting = related == nullptr;
    g_object_unref(settings);
    g_object_unref(w.content);  // the view holds them
    w.process_gone = false;
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect_after(w.view, "draw", G_CALLBACK(on_view_draw), &w);
    note_page_made(w);
}

// A new window with its own view and content manager, registered under its label; its page
// starts loading. Main thread only.
Window* GtkApp::Impl::make_window(const std::string& label, const std::string& url, const std::string& title,
                                  bool transparent, bool spare, std::optional<GlowMotion> motion, bool unmanaged) {
    auto w = std::make_unique<Window>();
    w->label = label;
    w->app = this;
    w->url = url;
    w->motion = std::move(motion);
    make_view(*w);

    w->unmanaged = unmanaged;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    if (transparent) {
        // An RGBA visual before realisation, and a view that paints nothing of its own.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
            gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

    const std::string uri = std::string(config::kOrigin) + page_path(*w);
    webkit_web_view_load_uri(w->view, uri.c_str());
    auto& list = spare ? spares : windows;
    list.push_back(std::move(w));
    if (!spare) publish_labels();
    return list.back().get();
}

void GtkApp::Impl::recover_views_later() {
    if (recovery_pending) return;
    recovery_pending = true;
    // A page that takes its process down on every load must not make this a busy loop.
    const bool recent = last_recovery_us != 0 && g_get_monotonic_time() - last_recovery_us < 10 * G_USEC_PER_SEC;
    g_timeout_add(recent ? 2000 : 0, [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkApp::Impl*>(data);
        impl->recovery_pending = false;
        impl->last_recovery_us = g_get_monotonic_time();
        impl->recover_views();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::Impl::recover_views() {
    std::vector<GtkWidget*> dead_spares;
    for (auto& s : spares)
        if (s->process_gone) dead_spares.push_back(s->window);
    std::vector<Window*> dead;
    for (auto& w : windows)
        if (w->process_gone) dead.push_back(w.get());
    if (dead.empty() && dead_spares.empty()) return;
    if (process_start_in_flight()) {
        // One process start at a time (see process_renewal.cpp): this one waits its turn.
        recover_views_later();
        return;
    }
    log::warn("vorlix_shell", "the web process ended: showing the pages of {} windows again, {} spares made anew",
              dead.size(), dead_spares.size());
    for (GtkWidget* window : dead_spares) gtk_widget_destroy(window);  // leaves the spare list
    // A dismissed glow is not shown again: it closes.
    for (Window* w : dead)
        if (!close_if_dismissed(*w)) rebuild_view(*w);
    replenish_spares_later(1500);
}

void GtkApp::Impl::rebuild_view(Window& w) {
    WebKitWebView* old = w.view;
    // The address it was given last (a spare's is swapped in place): not the view's own,
    // which lags while a swap is under way.
    std::string uri;
    // What the window's builder set on the view carries over.
    GdkRGBA background;
    webkit_web_view_get_background_color(old, &background);
    const gboolean can_focus = gtk_widget_get_can_focus(GTK_WIDGET(old));
    g_signal_handlers_disconnect_by_data(old, &w);
    // The manager the view holds: the one it was made with.
    if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(old))
        g_signal_handlers_disconnect_by_data(content, &w);
    gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(old));  // the window held the only reference
    w.view = nullptr;  // gone: no new view may be related to it
    // The new page registers its listeners anew.
    w.listeners.clear();
    w.loaded = false;
    forget_refresh(w);
    make_view(w);
    uri = std::string(config::kOrigin) + page_path(w);  // still or not, as the screen is now
    webkit_web_view_set_background_color(w.view, &background);
    gtk_widget_set_can_focus(GTK_WIDGET(w.view), can_focus);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, uri.c_str());
}

Result<void> GtkApp::create_window(const config::WindowConfig& def) {
    Result<void> result;
    run_on_main([&] {
        if (impl_->find(def.label)) {
            result = failf("a window labelled {} already exists", def.label);
            return;
        }
        Window* w = impl_->make_window(def.label, def.url, def.title, false);
        // The glows' renewal follows the window: shown, the glows leave its process; hidden,
        // its page may follow them (process_renewal.cpp).
        g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Window*>(data)->app->check_glows_beside_pages();
                         }),
                         w);
        g_signal_connect(w->window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Window*>(data)->app->poll_renewal();
                         }),
                         w);
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_default_size(window, def.width, def.height);
        if (def.min_width > 0 || def.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = def.min_width;
            hints.min_height = def.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (def.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(window, def.resizable);
        gtk_window_set_decorated(window, def.decorations);
        if (def.visible) gtk_widget_show(w->window);
    });
    return result;
}

Window* GtkApp::Impl::make_spec_window(const WindowSpec& spec, bool spare) {
    Window* w = make_window(spec.label, spec.url, spec.title, spec.transparent, spare, spec.motion, spec.unmanaged);
    w->drawn_edges = spec.drawn_edges;
    w->band_px = spec.band_px;
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    if (!spec.focusable) {
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
    }
    if (spare || w->drawn_edges) {
        // Keeps the window's visible shape to its bands while nothing composites the screen.
        g_signal_connect(w->window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                             apply_band_shape(*static_cast<Window*>(data));
                         }),
                         w);
        g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             apply_band_shape(*static_cast<Window*>(data));
                         }),
                         w);
        watch_compositing(gtk_widget_get_screen(w->window));
    }
    if (w->unmanaged) {
        // No pointer input from the first moment its X window exists, before it is ever shown;
        // and again once mapped, as the toolkit sets an input shape of its own while it maps a
        // window.
        g_signal_connect(w->window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             // Override-redirect, set before it is ever mapped: no manager frames,
                             // stacks or focuses it. To the toolkit it stays a toplevel window, with
                             // the type hint and properties the others have.
                             gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
                             clear_input_shape(widget);
                         }),
                         nullptr);
        g_signal_connect_after(w->window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                                   clear_input_shape(widget);
                                   return FALSE;
                               }),
                               nullptr);
        // The desktop's restacking is watched only while a glow is on screen.
        g_signal_connect_after(w->window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                   static_cast<Window*>(data)->app->check_stacking_later();
                               }),
                               w);
    }
    if (spec.visible && !spare) gtk_widget_show(w->window);
    return w;
}

}  // namespace vorlix::shell
