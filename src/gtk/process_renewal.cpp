// A fresh web process for the glows now and then. WebKit's web process keeps memory of every
// page it has shown: measured here, 0.1-0.2 MB of anonymous heap for each closed glow page,
// and about 45 MB of the 50 pages of a burst of glows, still held minutes after the last had
// closed. Only the process's end gives it back. So once enough glow pages have been made, and
// while no glow is on screen, being built or closing, spares are loaded in a process of their
// own (one per monitor, as many as there were); when they are ready, the old spares go.
//
// The settings page must not notice: a page made anew would lose what a person left in it and
// run its start-up (the update check among it) again. So a hidden page window is asked to hand
// its page over (what it shows, as JSON); the new view beside the spares starts from that
// instead of from its start-up, and the old process, left without a page, ends. A page window
// that is shown, or whose page holds anything unsaved or unfinished, stays in the old process,
// apart, and follows once it is hidden with nothing held: one process at rest, two only while
// a person works in the window.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// Looked at this often while a renewal is due: only then is there a timer at all.
constexpr guint kRenewalPollMs = 2000;

// Nothing shown depends on the glows' process: no glow window at all, and no crash being
// recovered.
bool glows_at_rest(const GtkApp::Impl& impl) {
    if (impl.recovery_pending || !impl.spare_spec) return false;
    return std::ranges::none_of(impl.windows, [](const auto& w) { return is_glow(*w); });
}
}  // namespace

// Glows shown beside a shown page in one process leave several MB there each, for good
// (measured: 42 -> 106 MB over the first twenty glows with the settings window open, and 83 ->
// 378 MB in six minutes of twenty glows a minute). So once a glow has been on screen beside a
// shown page window, the renewal is due, and it takes place as soon as no glow exists: the
// glows get a process of their own. Hidden again, the page follows them back.
bool GtkApp::Impl::renewal_due() const {
    return renew_after_pages != 0 && (pages_made >= renew_after_pages || page_shown_beside_glows);
}

void GtkApp::Impl::poll_renewal() {
    if (renew_after_pages == 0 || (!renewal_due() && !pages_apart()) || renewal_timer != 0) return;
    renewal_timer = g_timeout_add(kRenewalPollMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkApp::Impl*>(data);
        if (impl->renewal_step()) return G_SOURCE_CONTINUE;
        impl->renewal_timer = 0;
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::Impl::note_page_made(const Window& w) {
    if (!is_glow(w)) return;
    ++pages_made;
    poll_renewal();
}

// A page window open with no glow costs no second process: only a glow and a page shown
// together in the glows' process make the renewal due. Looked at when either comes on screen.
void GtkApp::Impl::check_glows_beside_pages() {
    const auto glow_on_screen = [](const auto& g) { return is_glow(*g) && gtk_widget_get_mapped(g->window); };
    const auto page_shown = [](const auto& p) { return !is_glow(*p) && !p->apart && gtk_widget_get_visible(p->window); };
    if (!std::ranges::any_of(windows, glow_on_screen) || !std::ranges::any_of(windows, page_shown)) return;
    page_shown_beside_glows = true;
    poll_renewal();
}

bool GtkApp::Impl::renewal_step() {
    if (std::ranges::any_of(fresh_spares, [](const auto& s) { return s->process_gone; })) drop_fresh_spares();
    if (!glows_at_rest(*this) || handing_over > 0) return true;  // glows end by themselves
    if (!renewal_due()) {
        // Pages apart follow once hidden; while all of them are shown nothing is looked at
        // (a page window's hiding polls again).
        const auto hidden_apart = [](const auto& w) { return !is_glow(*w) && w->apart && !gtk_widget_get_visible(w->window); };
        if (!std::ranges::any_of(windows, hidden_apart)) return false;
        move_pages_beside_spares();
        return true;
    }
    const auto make_fresh = [this](std::optional<WebKitWebView*> anchor) {
        WindowSpec spec = *spare_spec;
        spec.label = "(spare)";
        anchor_override = anchor;
        make_spec_window(spec, true);
        anchor_override.reset();
        fresh_spares.push_back(std::move(spares.back()));
        spares.pop_back();
    };
    if (fresh_spares.empty()) {
        // One process start at a time: WebKit ends the whole program when a web process dies
        // before it has told its pid back, so starts are kept few and never overlap.
        if (process_start_in_flight()) return true;
        make_fresh(nullptr);  // no related view: a web process of its own
        return true;
    }
    if (!fresh_spares.front()->loaded) return true;
    // The others beside the first, in the process that has started.
    while (fresh_spares.size() < spares_wanted()) make_fresh(fresh_spares.front()->view);
    if (!std::ranges::all_of(fresh_spares, [](const auto& s) { return s->loaded; })) return true;

    // The old spares go; their process, left without a page, ends.
    std::vector<GtkWidget*> old;
    for (auto& s : spares) old.push_back(s->window);
    for (GtkWidget* window : old) gtk_widget_destroy(window);  // leaves the spare list
    const std::size_t moved = fresh_spares.size();
    for (auto& s : fresh_spares) spares.push_back(std::move(s));
    fresh_spares.clear();
    // The page windows stay behind until they can follow.
    for (auto& w : windows)
        if (!is_glow(*w)) w->apart = true;
    log::debug("vorlix_shell", "a fresh web process for the glows after {} pages, with {} spares", pages_made, moved);
    pages_made = 0;
    page_shown_beside_glows = false;
    move_pages_beside_spares();
    return true;
}

bool GtkApp::Impl::pages_apart() const {
    return std::ranges::any_of(windows, [](const auto& w) { return !is_glow(*w) && w->apart; });
}

void GtkApp::Impl::move_pages_beside_spares() {
    const auto anchor = std::ranges::find_if(spares, [](const auto& s) { return s->loaded && !s->process_gone; });
    if (anchor == spares.end() || process_start_in_flight()) return;
    if (hand_over_cancel == nullptr) hand_over_cancel = g_cancellable_new();
    for (auto& w : windows) {
        if (is_glow(*w) || !w->apart || !w->loaded || w->process_gone || gtk_widget_get_visible(w->window)) continue;
        struct Asked {
            GtkApp::Impl* impl;
            std::string label;
            GCancellable* cancel;
        };
        ++handing_over;
        webkit_web_view_call_async_javascript_function(
            w->view, "return window.__vorlixShell?.handOver?.() ?? null;", -1, nullptr, nullptr, nullptr,
            hand_over_cancel,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                std::optional<std::string> state;
                if (value && jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    state = text;
                    g_free(text);
                }
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                const bool cancelled = g_cancellable_is_cancelled(asked->cancel);
                g_object_unref(asked->cancel);
                if (cancelled) return;  // the shell is going
                GtkApp::Impl& impl = *asked->impl;
                --impl.handing_over;
                Window* w = impl.find(asked->label);
                // Null: the page holds something unfinished. It is asked again later.
                if (!state || w == nullptr || WEBKIT_WEB_VIEW(view) != w->view || gtk_widget_get_visible(w->window))
                    return;
                // Only JSON goes into the new page, whatever the old one answered.
                const auto parsed = nlohmann::json::parse(*state, nullptr, false);
                if (parsed.is_discarded()) return;
                const auto anchor = std::ranges::find_if(impl.spares, [](const auto& s) { return s->loaded && !s->process_gone; });
                if (anchor == impl.spares.end()) return;
                w->apart = false;
                w->handed_over = parsed.dump();
                impl.anchor_override = (*anchor)->view;
                impl.rebuild_view(*w);
                impl.anchor_override.reset();
                log::debug("vorlix_shell", "window {} handed its page over and joined the glows' web process", w->label);
            },
            new Asked{this, w->label, G_CANCELLABLE(g_object_ref(hand_over_cancel))});
    }
}

bool GtkApp::Impl::process_start_in_flight() const {
    const auto starting = [](const auto& w) { return w->process_starting && !w->loaded && !w->process_gone; };
    return std::ranges::any_of(windows, starting) || std::ranges::any_of(spares, starting) ||
           std::ranges::any_of(fresh_spares, starting);
}

void GtkApp::Impl::drop_fresh_spares() {
    // Destroyed while no list holds them: their windows' destroy handler finds nothing to remove.
    std::vector<std::unique_ptr<Window>> dropped = std::move(fresh_spares);
    fresh_spares.clear();
    for (auto& s : dropped) gtk_widget_destroy(s->window);
}

void GtkApp::Impl::stop_renewal() {
    if (renewal_timer != 0) g_source_remove(renewal_timer);
    renewal_timer = 0;
    drop_fresh_spares();
    if (hand_over_cancel != nullptr) {
        g_cancellable_cancel(hand_over_cancel);
        g_object_unref(hand_over_cancel);
        hand_over_cancel = nullptr;
    }
    handing_over = 0;
}

void GtkApp::renew_web_process_after(std::size_t pages) {
    run_on_main([&] {
        impl_->renew_after_pages = pages;
        if (pages == 0) impl_->stop_renewal();
    });
}

}  // namespace vorlix::shell
