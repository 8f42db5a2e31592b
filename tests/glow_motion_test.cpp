// The window opacity that stands in for the overlay page's CSS while the page stands still:
// the same curves, the same timings, the same reading of the style.

#include <gtest/gtest.h>

#include <cmath>

#include "overlay/window.hpp"
#include "shell/glow_motion.hpp"

namespace vorlix {
namespace {

using shell::GlowMotion;
using shell::MotionTimes;

// Besides the tabulated points, the cases show that inputs outside 0..1 are clamped: ease_in(1.5)
// gives 1 and ease_out(-1) gives 0. Also, ease_in(0.5) = 0.3153 and ease_out(0.5) = 0.6847 add up
// to 1.
TEST(GlowMotion, CssTimingFunctionsMatchTheirKnownValues) {
    struct Case {
        double (*f)(double);
        double x, y;
    };
    // Values of the CSS keyword curves (to 1e-4).
    for (const Case c : {Case{shell::ease_in_out, 0.25, 0.1291}, Case{shell::ease_in_out, 0.5, 0.5},
                         Case{shell::ease_in_out, 0.75, 0.8709}, Case{shell::ease_out, 0.5, 0.6847},
                         Case{shell::ease_in, 0.5, 0.3153}, Case{shell::ease_in, 0, 0}, Case{shell::ease_out, 1, 1},
                         Case{shell::ease_in, 1.5, 1}, Case{shell::ease_out, -1, 0}})
        EXPECT_NEAR(c.f(c.x), c.y, 2e-4) << c.x;
}

// With a 2000 ms period, the factor falls from 1 at 0 to 0.5 at 1000 and climbs back to 1 at 2000.
TEST(GlowMotion, PulseGoesToHalfAndBackOverItsPeriodEaseInOutOnEachHalf) {
    GlowMotion m;
    m.pulse = true;
    m.pulse_ms = 2000;
    EXPECT_DOUBLE_EQ(shell::pulse_factor(m, 0), 1);
    EXPECT_NEAR(shell::pulse_factor(m, 1000), 0.5, 1e-9);
    EXPECT_NEAR(shell::pulse_factor(m, 2000), 1, 1e-9);
    // A quarter of the way: half of the first half, where ease-in-out is .5.
    EXPECT_NEAR(shell::pulse_factor(m, 500), 0.75, 1e-6);
    // First half: 1 - 0.5 * ease_in_out(250 / 1000).
    EXPECT_NEAR(shell::pulse_factor(m, 250), 1 - 0.5 * shell::ease_in_out(0.25), 1e-9);
    // Second half, 750 ms into it: 0.5 + 0.5 * ease_in_out(0.75), about 0.935.
    EXPECT_NEAR(shell::pulse_factor(m, 1750), 0.5 + 0.5 * shell::ease_in_out(0.75), 1e-9);
    // 7250 ms is three whole periods plus 1250, so it must match 1250.
    EXPECT_NEAR(shell::pulse_factor(m, 7250), shell::pulse_factor(m, 1250), 1e-9) << "periodic";
    m.pulse = false;
    EXPECT_DOUBLE_EQ(shell::pulse_factor(m, 1000), 1) << "no pulse holds the style's opacity";
}

// The fade-in runs from shown_ms over fade_in_ms on ease_out: 200 of 400 ms gives ease_out(0.5),
// about 0.685. The fade-out runs from dismissed_ms over fade_out_ms on ease_in.
TEST(GlowMotion, FadesFollowTheRootTransitions) {
    GlowMotion m;
    m.fade_in_ms = 400;
    m.fade_out_ms = 1000;
    MotionTimes t{10'000, std::nullopt};
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 10'000), 0);
    EXPECT_NEAR(shell::fade_factor(m, t, 10'200), shell::ease_out(0.5), 1e-9);
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 10'400), 1);
    t.dismissed_ms = 20'000;
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 20'000), 1);
    EXPECT_NEAR(shell::fade_factor(m, t, 20'500), 1 - shell::ease_in(0.5), 1e-9);
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 21'000), 0);
    // Dismissed half-way through the fade-in: from there, reversed, in the share travelled.
    t.dismissed_ms = 10'200;
    const double from = shell::ease_out(0.5);
    EXPECT_NEAR(shell::fade_factor(m, t, 10'200), from, 1e-9);
    EXPECT_NEAR(shell::fade_factor(m, t, 10'200 + 500 * from), from * (1 - shell::ease_in(0.5)), 1e-9);
    EXPECT_NEAR(shell::fade_factor(m, t, 10'200 + 1000 * from), 0, 1e-9);
    // No fade time: at once.
    m.fade_in_ms = 0;
    m.fade_out_ms = 0;
    t = {0, std::nullopt};
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 0), 1);
    t.dismissed_ms = 50;
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 50), 0);
    // Slide and dissolve keep the page opaque.
    m.effect_without_fade = true;
    EXPECT_DOUBLE_EQ(shell::fade_factor(m, t, 5000), 1);
}

// The pulse clock starts at shown_ms, hence now - 1000. The sample times cover the fade-in, the
// steady pulse, the moment before the dismissal at 3000, and the fade-out.
TEST(GlowMotion, WindowOpacityIsTheFadeTimesThePulse) {
    GlowMotion m;
    m.pulse = true;
    m.pulse_ms = 1800;
    m.fade_in_ms = 250;
    m.fade_out_ms = 250;
    const MotionTimes t{1000, 3000.0};
    for (double now : {1000.0, 1100.0, 1900.0, 2999.0, 3100.0, 3300.0})
        EXPECT_NEAR(shell::window_opacity(m, t, now), shell::fade_factor(m, t, now) * shell::pulse_factor(m, now - 1000),
                    1e-12)
            << now;
}

// Effect names are matched exactly: "Sparkle" and "" give no effect. Only slide and dissolve turn
// off the window fade. With no period in the style, pulse_ms defaults to 1800.
TEST(GlowMotion, TheWindowSpecCarriesTheMotionThePageReadsFromItsQuery) {
    GlowStyle style;
    style.edges = R"(["top"])";
    style.pulse = 1;
    style.fade_in_ms = 120;
    style.fade_out_ms = 900;
    struct Case {
        const char* name;
        bool effect, without_fade;
    };
    for (const Case c : {Case{"none", false, false}, Case{"flash", true, false}, Case{"ripple", true, false},
                         Case{"slide", true, true}, Case{"dissolve", true, true}, Case{"sparkle", true, false},
                         Case{"Sparkle", false, false}, Case{"", false, false}}) {
        style.completion_effect = c.name;
        const auto spec = overlay::overlay_window_spec("l", style, "");
        ASSERT_TRUE(spec.motion) << c.name;
        EXPECT_EQ(spec.motion->effect, c.effect) << c.name;
        EXPECT_EQ(spec.motion->effect_without_fade, c.without_fade) << c.name;
        EXPECT_TRUE(spec.motion->pulse);
        EXPECT_EQ(spec.motion->pulse_ms, 1800) << "the page's default period";
        EXPECT_EQ(spec.motion->fade_in_ms, 120);
        EXPECT_EQ(spec.motion->fade_out_ms, 900);
    }
    // With pulse set to 2, pulsing is off, but the style's period is still carried into the spec.
    style.pulse = 2;  // the page pulses only for "1"
    style.pulse_period_ms = 2400;
    const auto spec = overlay::overlay_window_spec("l", style, "");
    EXPECT_FALSE(spec.motion->pulse);
    EXPECT_EQ(spec.motion->pulse_ms, 2400);
}

}  // namespace
}  // namespace vorlix
