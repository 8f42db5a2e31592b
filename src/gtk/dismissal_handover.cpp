// A glow's dismissal on screen: its fade-out on the window's opacity, or, for a completion
// effect on a composited screen, the page handed the pulse's phase and the fade to play the
// effect itself. The page's answer is waited for a bounded time only: a page rebuilt, a web
// process gone or a compositor stopped meanwhile drops it, and the glow must close all the same.
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// The page answers once it has drawn the effect's first frame: under load that takes a few
// hundred ms. A glow whose answer has not come by then closes without its effect.
constexpr guint kHandOverAnswerMs = 2000;

// The view draws through WebKit's compositing from now on: only that draws an animated
// translucent page right. Every view is made still; a glow's turns only for its effect.
void composite_view(Window& w) {
    if (w.compositing) return;
    w.compositing = true;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}
}  // namespace

bool GtkApp::Impl::close_if_dismissed(Window& w) {
    if (!w.motion || !w.life.dismissed()) return false;
    gtk_widget_destroy(w.window);
    return true;
}

bool GtkApp::Impl::begin_dismissal(Window& w) {
    const double now = clock_ms();
    // A glow not on screen yet has nothing to play: it closes unseen.
    const bool page_plays = w.motion->effect && screen_composited() && w.life.on_screen();
    if (!w.life.dismiss(now, page_plays)) return false;
    if (!page_plays) {
        if (w.life.on_screen()) run_motion_clock();
        return false;
    }
    composite_view(w);
    // No answer in time: closed at once, without its effect.
    on_window_later(this, w.label, kHandOverAnswerMs, [](GtkApp::Impl& impl, Window& found) {
        if (found.life.phase() == GlowLife::Phase::HandingOver) impl.close_if_dismissed(found);
    });
    // The page takes over where the window's opacity is: the pulse's phase and the fade.
    const MotionTimes& times = w.life.times();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "phase", g_variant_new_double(now - times.shown_ms));
    g_variant_builder_add(&args, "{sv}", "fade", g_variant_new_double(fade_factor(*w.motion, times, now)));
    webkit_web_view_call_async_javascript_function(
        w.view, "const glow = window.__vorlixGlow; return glow ? await glow.dismiss(phase, fade) : false;", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WindowRef> hand(static_cast<WindowRef*>(data));
            const bool taken = finish_true(source, result);
            Window* w = hand->impl->find(hand->label);
            if (w == nullptr || w->view != WEBKIT_WEB_VIEW(source)) return;
            // The page has drawn the dismissal's first frame: from here it is the whole picture.
            // A page that could not take over fades on the window like any still glow.
            w->life.page_answered(taken, clock_ms());
            if (taken) set_window_opacity(*w, 1);
            else hand->impl->run_motion_clock();
            if (const auto held = w->life.held_close_ms()) hand->impl->close_later(w->label, *held);
        },
        new WindowRef{this, w.label});
    return true;
}

void GtkApp::begin_dismissal(std::string_view label, std::string payload_json) {
    post_work_to_main([impl = impl_.get(), label = std::string(label), payload = std::move(payload_json)] {
        Window* w = impl->find(label);
        if (w == nullptr) return;
        // A glow's page does not fade: its window does, or its page is handed the dismissal
        // with the pulse's phase (its own listener would start it from nothing).
        if (w->motion && impl->begin_dismissal(*w)) return;
        impl->deliver(*w, "overlay:dismiss-begin", payload);
    });
}

}  // namespace vorlix::shell
