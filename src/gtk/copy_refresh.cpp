// A fresh copy of a shown still glow's page, after a new page in the shared web process has
// had it drawn again over the copy its view holds.
#include <algorithm>

#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// A refresh waits this long after a draw, so that the draws of one change come first.
constexpr guint kRefreshQuietMs = 30;
// Each step ends once the view has drawn twice at its new size (the old copy, then the
// page), or after this long if it has drawn there as often as it must: once narrowed (the
// page is not always drawn there before), twice widened back (the page's drawing is the fresh
// copy). On a busy machine the main loop can be held up longer than a step: a step short of
// its drawings waits again, up to this many times, rather than leave the dense copy.
constexpr guint kRefreshStepMs = 250;
constexpr int kRefreshStepWaits = 8;
// While other glows' pages are still being built, a refresh waits, looking again this often.
constexpr guint kRefreshHeldMs = 100;
// A view widened back and drawn is watched this long: another drawing of the page then lies
// over the fresh copy, and the refresh starts again at once, a few times; after those, it
// starts again after a pause, so that a copy is never left dense and a view that kept drawing
// would be resized at most about once a second.
constexpr guint kRefreshSettleMs = 100;
constexpr int kRefreshRestarts = 3;
constexpr guint kRefreshPauseMs = 1000;

guint refresh_later(GtkApp::Impl* impl, const Window& w, guint ms) {
    return on_window_later(impl, w.label, ms, [](GtkApp::Impl& app, Window& found) {
        found.refresh.timer = 0;
        app.refresh_step(found);
    });
}

void cancel_refresh_timer(Window& w) {
    if (w.refresh.timer != 0) g_source_remove(w.refresh.timer);
    w.refresh.timer = 0;
}

// A glow whose view keeps a copy of a translucent page that stands still.
bool keeps_still_copy(const Window& w) { return w.motion && w.life.window_moves() && !w.compositing; }

// Glows due together: each page still being built has the shown ones drawn again, so their
// refresh would have to be done again for every one of them.
bool glows_being_built(const std::vector<std::unique_ptr<Window>>& windows) {
    return std::ranges::any_of(windows, [](const auto& w) { return w->motion && w->life.waiting(); });
}

using Step = Window::CopyRefresh::Step;
}  // namespace

void GtkApp::Impl::forget_refresh(Window& w) {
    cancel_refresh_timer(w);
    w.refresh = {};
}

void GtkApp::Impl::refresh_shown_glows(const Window& except) {
    // One still settling after a refresh too: the new page's drawing would pile over its copy
    // just after the settling ends.
    for (auto& w : windows)
        if (w.get() != &except && keeps_still_copy(*w) &&
            (w->refresh.step == Step::None || w->refresh.step == Step::Settling)) {
            cancel_refresh_timer(*w);
            w->refresh.step = Step::Pending;
            refresh_step(*w);
        }
}

void GtkApp::Impl::view_drawn(Window& w) {
    if (!keeps_still_copy(w) || w.refresh.step == Step::Pending) return;
    if (w.refresh.step == Step::None) {
        // Anything but a step of its own refresh may be the page drawn over itself: on a busy
        // machine a new page's drawing of the shown ones can come late. A shown glow that
        // nothing restacks or exposes draws nothing, and is not resized.
        w.refresh.step = Step::Pending;
        w.refresh.timer = refresh_later(this, w, kRefreshQuietMs);
        return;
    }
    if (w.refresh.step == Step::Settling) {
        const bool pause = w.refresh.restarts >= kRefreshRestarts;
        w.refresh.restarts = pause ? 0 : w.refresh.restarts + 1;
        w.refresh.step = Step::Pending;
        if (pause) {
            cancel_refresh_timer(w);
            w.refresh.timer = refresh_later(this, w, kRefreshPauseMs);
        } else {
            refresh_step(w);
        }
        return;
    }
    // A draw of the step counts once the view has the step's size.
    const int step_height = gtk_widget_get_allocated_height(w.window) - (w.refresh.step == Step::Narrowed ? 1 : 0);
    if (gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) == step_height && ++w.refresh.draws >= 2) refresh_step(w);
}

// Without compositing WebKit keeps a copy of the page in the UI process and lays each update
// of a translucent page over it, so a page drawn twice shows twice as dense (a band at .5
// reaches .75). A new page in the shared web process has the others drawn again. A view of
// another size starts a fresh copy: narrowed by a pixel and widened back, the glow is exact
// again, and no frame between shows more than the denser copy did.
void GtkApp::Impl::refresh_step(Window& w) {
    cancel_refresh_timer(w);
    const int draws_due = w.refresh.step == Step::Narrowed ? 1 : w.refresh.step == Step::Widened ? 2 : 0;
    if (w.refresh.draws < draws_due && w.refresh.waits < kRefreshStepWaits) {
        ++w.refresh.waits;
        w.refresh.timer = refresh_later(this, w, kRefreshStepMs);
        return;
    }
    w.refresh.draws = 0;
    w.refresh.waits = 0;
    switch (w.refresh.step) {
    case Step::None:
        return;
    case Step::Pending:
        // Once, after the last of them: the glows drawn meanwhile show on top of each other.
        if (glows_being_built(windows)) {
            w.refresh.timer = refresh_later(this, w, kRefreshHeldMs);
            return;
        }
        w.refresh.step = Step::Narrowed;
        gtk_widget_set_margin_bottom(GTK_WIDGET(w.view), 1);
        break;
    case Step::Narrowed:
        w.refresh.step = Step::Widened;
        gtk_widget_set_margin_bottom(GTK_WIDGET(w.view), 0);
        break;
    case Step::Widened:
        w.refresh.step = Step::Settling;
        w.refresh.timer = refresh_later(this, w, kRefreshSettleMs);
        return;
    case Step::Settling:
        w.refresh.step = Step::None;
        w.refresh.restarts = 0;
        return;
    }
    w.refresh.timer = refresh_later(this, w, kRefreshStepMs);
}

}  // namespace vorlix::shell
