// The shell's life: start, main loop, window requests, monitors and main-thread work.
#include "gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "logging.hpp"
#include "gtk/shell_impl.hpp"
#include "shell/icon.hpp"

namespace vorlix::shell {

Monitor to_monitor(GdkMonitor* m) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const int scale = gdk_monitor_get_scale_factor(m);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;  // the output name under X11
    // GDK reports application pixels; the program works in physical ones.
    out.x = geometry.x * scale;
    out.y = geometry.y * scale;
    out.width = static_cast<std::uint32_t>(geometry.width * scale);
    out.height = static_cast<std::uint32_t>(geometry.height * scale);
    out.work_area = {work.x * scale, work.y * scale, static_cast<std::uint32_t>(work.width * scale),
                     static_cast<std::uint32_t>(work.height * scale)};
    out.scale_factor = scale;
    return out;
}

// ---- GtkApp ----

GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkApp::~GtkApp() {
    if (impl_->motion_clock != 0) g_source_remove(impl_->motion_clock);
    impl_->unwatch_stacking();
    if (impl_->renew_timer != 0) g_source_remove(impl_->renew_timer);
    impl_->stop_renewal();
    for (auto* list : {&impl_->windows, &impl_->spares}) {
        for (auto& w : *list) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        list->clear();
    }
    if (impl_->console_script) webkit_user_script_unref(impl_->console_script);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<GtkApp>> GtkApp::init(int& argc, char**& argv, ShellOptions options) {
    // WebKit's memory pressure monitor reads /proc/meminfo and the cgroup's files every one to
    // five seconds for the whole life of the program: most of what it costs at rest. The
    // program's few small pages have little to give back under pressure. Set before the
    // first thread of the toolkit starts; a value the user set is kept.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
    release_unlisted_view_children();
    {
        // The windows' icon, compiled in; its pixels are static, so the pixbuf only borrows them.
        const auto icon = default_window_icon_rgba();
        const int side = static_cast<int>(kDefaultWindowIconSize);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                                     nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->main_thread = std::this_thread::get_id();
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (impl->options.web_data_dir.empty() && impl->options.web_cache_dir.empty()) {
        impl->context = webkit_web_context_get_default();
    } else {
        // Under the program's own folders: removing them removes everything it keeps. The
        // context lives as long as the process, like WebKit's default one.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", impl->options.web_data_dir.c_str(), "base-cache-directory",
            impl->options.web_cache_dir.c_str(), nullptr);
        impl->context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    // Registered before any view exists, as WebKit requires.
    webkit_web_context_register_uri_scheme(impl->context, std::string(config::kScheme).c_str(), on_scheme_request,
                                           impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
    return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

void GtkApp::set_dispatcher(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }

void GtkApp::set_window_event_handler(std::function<bool(std::string_view, WindowEvent)> handler) {
    impl_->window_events = std::move(handler);
}

int GtkApp::run(std::function<Result<void>(GtkApp&)> setup) {
    struct Start {
        GtkApp* app;
        std::function<Result<void>(GtkApp&)> setup;
    };
    auto* start = new Start{this, std::move(setup)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            if (!s->setup(*s->app)) {
                // Nothing was started that an orderly end would have to wait for.
                if (auto* logger = log::current()) logger->flush();
                std::_Exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<Start*>(data); });
    // A session ending (or Ctrl+C) quits cleanly, like "Quit".
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<GtkApp*>(data)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    g_main_loop_run(impl_->loop);
    return impl_->exit_status;
}

bool GtkApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Blocks in the loop like the real one does; the tick only bounds the wait for the deadline.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

std::vector<std::string> GtkApp::window_labels() const {
    std::lock_guard lock(impl_->labels_mutex);
    return impl_->labels;
}

bool GtkApp::has_window(std::string_view label) const {
    std::lock_guard lock(impl_->labels_mutex);
    return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}


Result<void> GtkApp::show(std::string_view label) {
    return with_window(*this, *impl_, label, [impl = impl_.get()](Window& w) { impl->request_show(w); });
}
Result<void> GtkApp::hide(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_widget_hide(w.window); });
}
Result<void> GtkApp::unminimize(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Result<void> GtkApp::set_focus(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Result<void> GtkApp::close(std::string_view label) {
    return with_window(*this, *impl_, label, [impl = impl_.get()](Window& w) { impl->close_window(w); });
}

Result<std::vector<Monitor>> GtkApp::available_monitors(std::string_view label) {
    Result<std::vector<Monitor>> out = std::vector<Monitor>{};
    auto r = with_window(*this, *impl_, label, [&](Window& w) {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) out->push_back(to_monitor(gdk_display_get_monitor(display, i)));
    });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

Result<std::optional<Monitor>> GtkApp::primary_monitor(std::string_view label) {
    std::optional<Monitor> out;
    auto r = with_window(*this, *impl_, label, [&](Window& w) {
        if (GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(w.window))) out = to_monitor(m);
    });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

void GtkApp::set_dark_theme(bool dark) {
    // One setting for the whole process: GTK draws every window of it in the theme's dark
    // variant, and WebKit reports the same to the pages as their colour-scheme preference.
    run_on_main([dark] {
        GtkSettings* settings = gtk_settings_get_default();
        gboolean now = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
        // Each change reloads the theme for every window: only a real one is made.
        if ((now != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkApp::run_on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    struct Job {
        std::function<void()> work;
        std::promise<void> done;
    };
    Job job{std::move(work), {}};
    auto finished = job.done.get_future();
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->work();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
}

void GtkApp::exit(int status) {
    impl_->exit_status = status;
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (impl->message_loop) g_main_loop_quit(impl->message_loop);
            g_main_loop_quit(impl->loop);
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

void GtkApp::restart() {
    impl_->restart_requested = true;
    exit(0);
}

bool GtkApp::restart_requested() const { return impl_->restart_requested; }

}  // namespace vorlix::shell
