#pragma once
// How a glow window's opacity moves while its page stands still: the overlay page's pulse,
// fade-in and fade-out, computed the way its CSS computes them, as one factor for the window.

#include <cstdint>
#include <optional>

namespace vorlix::shell {

// What a glow's page would animate, read from its style.
struct GlowMotion {
    bool pulse = false;
    std::int64_t pulse_ms = 1800;
    std::int64_t fade_in_ms = 250;
    std::int64_t fade_out_ms = 250;
    // The completion effect animates the page itself: only a composited view draws that right.
    bool effect = false;
    // The effect keeps the page opaque ("slide", "dissolve"): there is no fade-out.
    bool effect_without_fade = false;

    bool operator==(const GlowMotion&) const = default;
};

// CSS's cubic-bezier timing function at progress x (0..1).
double cubic_bezier(double x1, double y1, double x2, double y2, double x);
double ease_in_out(double x);
double ease_out(double x);
double ease_in(double x);

// The pulse's factor (1 → ½ → 1 over the period, ease-in-out on each half) `t_ms` after it began.
double pulse_factor(const GlowMotion& m, double t_ms);

// A glow's times on one clock, in ms: when its page would have mounted (the window was
// shown) and, once its dismissal has begun, when that was.
struct MotionTimes {
    double shown_ms = 0;
    std::optional<double> dismissed_ms;
};

// The fade alone (the root's opacity in the CSS) at `now_ms`. A fade-out that interrupts the
// fade-in starts from where that was and, like a reversed CSS transition, takes as much
// shorter.
double fade_factor(const GlowMotion& m, const MotionTimes& times, double now_ms);

// The window's opacity at `now_ms`: the fade times the pulse.
double window_opacity(const GlowMotion& m, const MotionTimes& times, double now_ms);

}  // namespace vorlix::shell
