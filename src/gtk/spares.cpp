// Warm spare glow windows: hidden, loaded overlay pages that a new glow takes over in place.
#include <future>

#include "logging.hpp"
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// A spare can stand in for a window of the same page (the query may differ) whose options
// are all the spare's own.
bool fits_spare(const WindowSpec& spare, const WindowSpec& b) {
    const auto page = [](std::string_view url) { return url.substr(0, url.find_first_of("?#")); };
    return page(spare.url) == page(b.url) && spare.resizable == b.resizable && spare.decorations == b.decorations &&
           spare.transparent == b.transparent && spare.always_on_top == b.always_on_top &&
           spare.focusable == b.focusable && spare.skip_taskbar == b.skip_taskbar && spare.unmanaged == b.unmanaged;
}
// Only a spare whose page has loaded is any faster than a new window.
bool ready_spare(const std::unique_ptr<Window>& s) { return s->loaded && !s->process_gone; }
}  // namespace

Window* GtkApp::Impl::take_spare(const WindowSpec& spec, std::function<void()> ready) {
    // Any glow: one with a completion effect stands still like the others until its dismissal.
    if (!spare_spec || spec.visible || !fits_spare(*spare_spec, spec)) return nullptr;
    const auto it = std::find_if(spares.begin(), spares.end(), ready_spare);
    if (it == spares.end()) return nullptr;
    std::unique_ptr<Window> w = std::move(*it);
    spares.erase(it);
    w->label = spec.label;
    w->url = spec.url;
    w->drawn_edges = spec.drawn_edges;
    w->band_px = spec.band_px;
    w->motion = spec.motion;
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    windows.push_back(std::move(w));
    publish_labels();
    Window* taken = windows.back().get();
    // Later, so that building the next spare does not compete with this glow's first frame.
    replenish_spares_later(1500);

    // A page that takes a new address in place draws the new glow without a load; any
    // other page (or one still loading) is loaded anew.
    struct Swap {
        WebKitWebView* view;
        std::string uri;
        std::function<void()> ready;
    };
    const std::string path = page_path(*taken);
    auto* swap = new Swap{taken->view, std::string(config::kOrigin) + path, std::move(ready)};
    g_object_ref(swap->view);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(path.c_str()));
    webkit_web_view_call_async_javascript_function(
        taken->view,
        // The page's scripts start after its load has finished: give them a moment.
        "for (let i = 0; i < 100; i++) {"
        "  const shell = window.__vorlixShell;"
        "  if (shell && shell.replaceAddress && shell.replaceAddress(path)) return true;"
        "  await new Promise((r) => setTimeout(r, 10));"
        "}"
        "return false;",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Swap> swap(static_cast<Swap*>(data));
            const bool taken_in_place = finish_true(source, result);
            // A view taken out of its window (its web process ended and the window has a new
            // one) must not start a process of its own.
            const bool in_window = gtk_widget_get_parent(GTK_WIDGET(swap->view)) != nullptr;
            if (!taken_in_place && in_window) webkit_web_view_load_uri(swap->view, swap->uri.c_str());
            g_object_unref(swap->view);
            if (swap->ready) swap->ready();
        },
        swap);
    return taken;
}

void GtkApp::Impl::replenish_spares_later(guint delay_ms) {
    if (replenish_pending || !spare_spec) return;
    replenish_pending = true;
    g_timeout_add(delay_ms, [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkApp::Impl*>(data);
        impl->replenish_pending = false;
        while (impl->spares.size() < impl->spares_wanted()) {
            WindowSpec spare = *impl->spare_spec;
            spare.label = "(spare)";
            impl->make_spec_window(spare, true);
        }
        return G_SOURCE_REMOVE;
    }, this);
}

std::size_t GtkApp::Impl::spares_wanted() const {
    return static_cast<std::size_t>(std::max(1, gdk_display_get_n_monitors(gdk_display_get_default())));
}

void GtkApp::keep_spares(const WindowSpec& spec) {
    run_on_main([&] {
        impl_->spare_spec = spec;
        impl_->replenish_spares_later(0);
    });
}

std::size_t GtkApp::spare_count() const {
    return static_cast<std::size_t>(
        std::count_if(impl_->spares.begin(), impl_->spares.end(), ready_spare));
}

Result<void> GtkApp::build_window(const WindowSpec& spec) {
    Result<void> result;
    // Off the main thread the build waits until a spare shows its new address, so that the
    // window is never shown with the spare's old page. On the main thread it cannot wait.
    const bool can_wait = !on_main_thread();
    auto swapped = std::make_shared<std::promise<void>>();
    bool from_spare = false;
    run_on_main([&] {
        if (impl_->find(spec.label)) {
            result = failf("a window labelled {} already exists", spec.label);
            return;
        }
        from_spare = impl_->take_spare(spec, [swapped] { swapped->set_value(); }) != nullptr;
        if (!from_spare) impl_->make_spec_window(spec, false);
    });
    if (from_spare && can_wait) {
        using namespace std::chrono_literals;
        if (swapped->get_future().wait_for(3s) != std::future_status::ready)
            log::warn("vorlix_shell", "window {} took long to show its page", spec.label);
    }
    return result;
}

}  // namespace vorlix::shell
