/*
 * Computes a glow window's opacity with pure functions of the clock: CSS-style cubic Bézier easing
 * found by bisection, a pulse that dips to half and back each period, and a fade that eases in
 * from the shown time and, once dismissed, eases out from whatever level the fade-in had reached.
 * window_opacity multiplies the fade by the pulse, both measured from the same shown time.
 */
#include "shell/glow_motion.hpp"

#include <algorithm>
#include <cmath>

namespace vorlix::shell {

double cubic_bezier(double x1, double y1, double x2, double y2, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    const auto at = [](double p1, double p2, double s) {
        const double r = 1 - s;
        return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
    };
    // x(s) rises monotonically for control points within 0..1: bisection finds s.
    double lo = 0, hi = 1, s = x;
    // Sixty halvings shrink the interval to 2^-60, below a double's resolution anywhere in 0..1.
    for (int i = 0; i < 60; ++i) {
        s = (lo + hi) / 2;
        if (at(x1, x2, s) < x) lo = s;
        else hi = s;
    }
    return at(y1, y2, (lo + hi) / 2);
}

double ease_in_out(double x) { return cubic_bezier(0.42, 0, 0.58, 1, x); }
double ease_out(double x) { return cubic_bezier(0, 0, 0.58, 1, x); }
double ease_in(double x) { return cubic_bezier(0.42, 0, 1, 1, x); }

double pulse_factor(const GlowMotion& m, double t_ms) {
    if (!m.pulse || m.pulse_ms <= 0 || t_ms <= 0) return 1;
    const double period = static_cast<double>(m.pulse_ms);
    // Example: pulse_ms 1800 and t 2250 give p 0.25, so 1 - 0.5 * ease_in_out(0.5) = 0.75.
    const double p = std::fmod(t_ms, period) / period;
    // Keyframes 0% 1, 50% ½, 100% 1: the timing function applies to each half.
    return p < 0.5 ? 1 - 0.5 * ease_in_out(p * 2) : 0.5 + 0.5 * ease_in_out(p * 2 - 1);
}

namespace {
double fade_in_at(const GlowMotion& m, double t_ms) {
    if (m.fade_in_ms <= 0) return t_ms >= 0 ? 1 : 0;
    return ease_out(std::clamp(t_ms / static_cast<double>(m.fade_in_ms), 0.0, 1.0));
}
}  // namespace

double fade_factor(const GlowMotion& m, const MotionTimes& times, double now_ms) {
    // A dismissal stamped later than now leaves the fade-in running.
    if (!times.dismissed_ms || *times.dismissed_ms > now_ms) return fade_in_at(m, now_ms - times.shown_ms);
    if (m.effect_without_fade) return 1;
    const double from = fade_in_at(m, *times.dismissed_ms - times.shown_ms);
    // Back toward where the fade-in started: the duration shrinks by the share travelled.
    const double duration = static_cast<double>(std::max<std::int64_t>(m.fade_out_ms, 0)) * from;
    if (duration <= 0) return 0;
    const double progress = std::clamp((now_ms - *times.dismissed_ms) / duration, 0.0, 1.0);
    return from * (1 - ease_in(progress));
}

double window_opacity(const GlowMotion& m, const MotionTimes& times, double now_ms) {
    return fade_factor(m, times, now_ms) * pulse_factor(m, now_ms - times.shown_ms);
}

}  // namespace vorlix::shell
