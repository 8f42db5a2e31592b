// The one clock of all still glows: 30 times a second it sets each shown glow window's opacity
// from its motion (the pulse, the fade-in and the fade-out), and it rests while none moves.
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {
// 30 frames a second: smooth to the eye, and each frame repaints the whole window in the
// compositor and the X server.
constexpr guint kMotionFrameMs = 33;
}  // namespace

void GtkApp::Impl::run_motion_clock() {
    if (motion_clock != 0) return;
    motion_clock = g_timeout_add_full(G_PRIORITY_HIGH_IDLE, kMotionFrameMs, [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->tick_motion()) return G_SOURCE_CONTINUE;
        impl->motion_clock = 0;
        return G_SOURCE_REMOVE;
    }, this, nullptr);
    tick_motion();
}

bool GtkApp::Impl::tick_motion() {
    // The window's opacity shows only through a compositor: without one the glow stands
    // steady at its style's opacity, and the clock rests until one comes.
    if (!screen_composited()) return false;
    const double now = clock_ms();
    bool moving = false;
    for (auto& w : windows) {
        // Nothing to move on a window that is not on screen.
        if (!w->motion || !w->life.window_moves() || !gtk_widget_get_mapped(w->window)) continue;
        const GlowMotion& m = *w->motion;
        const MotionTimes& times = w->life.times();
        set_motion_opacity(*w, now);
        const bool fading_in = now < times.shown_ms + static_cast<double>(m.fade_in_ms);
        const bool fading_out = times.dismissed_ms && !m.effect_without_fade &&
                                now < *times.dismissed_ms + static_cast<double>(m.fade_out_ms);
        if (m.pulse || fading_in || fading_out) moving = true;
    }
    return moving;
}

}  // namespace vorlix::shell
