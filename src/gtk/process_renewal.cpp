// A fresh web process for the pages now and then. WebKit's shared web process keeps memory of
// every page it has shown: measured here, 0.1-0.2 MB of anonymous heap for each closed glow
// page, and about 45 MB of the 50 pages of a burst of glows, still held minutes after the last
// had closed. Only the process's end gives it back. So once it has made enough pages, and while no glow is shown and every other
// window is hidden, a spare is loaded in a process of its own; when it is ready, the old spares
// go, the hidden windows' views are made anew beside it, and the old process, left without a
// page, ends. The next glow takes the fresh spare as it would have taken the old one.
#include <algorithm>

#include "logging.hpp"
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// Looked at this often while a renewal is due: only then is there a timer at all.
constexpr guint kRenewalPollMs = 2000;

// Nothing a person sees depends on the process: no glow (shown, being built or closing) and no
// window shown; nor is a crash being recovered.
bool at_rest(const GtkApp::Impl& impl) {
    if (impl.recovery_pending || !impl.spare_spec) return false;
    for (const auto& w : impl.windows)
        if (w->motion || w->process_gone || gtk_widget_get_visible(w->window)) return false;
    return true;
}
}  // namespace

void GtkApp::Impl::note_page_made() {
    ++pages_made;
    if (renew_after_pages == 0 || pages_made < renew_after_pages || renewal_timer != 0) return;
    renewal_timer = g_timeout_add(kRenewalPollMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkApp::Impl*>(data);
        if (impl->renewal_step()) return G_SOURCE_CONTINUE;
        impl->renewal_timer = 0;
        return G_SOURCE_REMOVE;
    }, this);
}

bool GtkApp::Impl::renewal_step() {
    if (fresh_spare && fresh_spare->process_gone) drop_fresh_spare();
    if (!at_rest(*this)) {
        // A window the person works in may stay for hours: the fresh process does not wait
        // beside it. Glows end by themselves.
        const auto shown = [](const auto& w) { return !w->motion && gtk_widget_get_visible(w->window); };
        if (fresh_spare && std::ranges::any_of(windows, shown)) drop_fresh_spare();
        return true;
    }
    if (!fresh_spare) {
        WindowSpec spec = *spare_spec;
        spec.label = "(spare)";
        anchor_override = nullptr;  // no related view: a web process of its own
        make_spec_window(spec, true);
        anchor_override.reset();
        fresh_spare = std::move(spares.back());
        spares.pop_back();
        return true;
    }
    if (!fresh_spare->loaded) return true;

    // The old spares go, and each hidden window gets a view beside the fresh spare.
    std::vector<GtkWidget*> old;
    for (auto& s : spares) old.push_back(s->window);
    for (GtkWidget* window : old) gtk_widget_destroy(window);  // leaves the spare list
    spares.push_back(std::move(fresh_spare));
    anchor_override = spares.back()->view;
    for (auto& w : windows) rebuild_view(*w);
    anchor_override.reset();
    log::debug("vorlix_shell", "a fresh web process after {} pages: {} windows and the spare moved to it",
               pages_made, windows.size());
    pages_made = 0;
    return false;
}

void GtkApp::Impl::drop_fresh_spare() {
    if (!fresh_spare) return;
    // Destroyed while no list holds it: its window's destroy handler finds nothing to remove.
    std::unique_ptr<Window> spare = std::move(fresh_spare);
    gtk_widget_destroy(spare->window);
}

void GtkApp::Impl::stop_renewal() {
    if (renewal_timer != 0) g_source_remove(renewal_timer);
    renewal_timer = 0;
    drop_fresh_spare();
}

void GtkApp::renew_web_process_after(std::size_t pages) {
    run_on_main([&] {
        impl_->renew_after_pages = pages;
        if (pages == 0) impl_->stop_renewal();
    });
}

}  // namespace vorlix::shell
