// A glow window's life: what each step leads to, and what the shell may then do with it.

#include <gtest/gtest.h>

#include "shell/glow_life.hpp"

namespace vorlix::shell {
namespace {

using Phase = GlowLife::Phase;
using When = GlowLife::Close::When;

TEST(GlowLife, AGlowWaitsForItsPageThenShowsAndFadesOnTheWindow) {
    GlowLife life;
    EXPECT_FALSE(life.on_screen());
    life.wait_for_page();
    EXPECT_TRUE(life.waiting());
    EXPECT_FALSE(life.on_screen());
    ASSERT_TRUE(life.show(1000));
    EXPECT_EQ(life.phase(), Phase::Shown);
    EXPECT_TRUE(life.window_moves());
    EXPECT_EQ(life.times().shown_ms, 1000);
    // Shown again (after a hide): the motion keeps its start.
    ASSERT_TRUE(life.show(1500));
    EXPECT_EQ(life.times().shown_ms, 1000);

    ASSERT_TRUE(life.dismiss(2000, false));
    EXPECT_EQ(life.phase(), Phase::Fading);
    EXPECT_TRUE(life.window_moves());
    EXPECT_EQ(life.times().dismissed_ms, 2000);
    // A second dismissal changes nothing.
    EXPECT_FALSE(life.dismiss(2500, true));
    EXPECT_EQ(life.phase(), Phase::Fading);
    EXPECT_EQ(life.times().dismissed_ms, 2000);
    EXPECT_EQ(life.close(2250).when, When::Now);
}

TEST(GlowLife, AGlowDismissedBeforeItShowedNeverShowsAndClosesAtOnce) {
    for (bool waited : {false, true}) {
        SCOPED_TRACE(waited ? "waiting for its page" : "hidden");
        GlowLife life;
        if (waited) life.wait_for_page();
        ASSERT_TRUE(life.dismiss(500, false));
        EXPECT_FALSE(life.waiting()) << "its page's load would show it";
        EXPECT_FALSE(life.on_screen());
        EXPECT_FALSE(life.window_moves()) << "nothing on screen to fade: its motion clock would run for nothing";
        EXPECT_FALSE(life.show(600));
        EXPECT_EQ(life.close(700).when, When::Now);
    }
}

// The page is told of the dismissal later than the core, which counts the close from the
// dismissal: the close is counted from the page's first frame of the effect instead.
TEST(GlowLife, APageThatPlaysTheEffectHasItsCloseCountedFromItsFirstFrame) {
    struct Case {
        const char* name;
        double answered_at;  // the page's answer, at or after the dismissal at 100
        double close_at;     // the core's close request
        bool taken;
        When when;
        double delay_ms;                   // for Later
        std::optional<double> held_close;  // for a close before the answer
    };
    for (const Case c : {Case{"closed before the answer", 300, 200, true, When::OnAnswer, 0, 100},
                         Case{"answered late, closed after", 160, 400, true, When::Later, 60, 300},
                         Case{"answered at once", 100.5, 400, true, When::Now, 0, std::nullopt},
                         Case{"the page could not take it", 150, 400, false, When::Later, 50, 300}}) {
        SCOPED_TRACE(c.name);
        GlowLife life;
        ASSERT_TRUE(life.show(0));
        ASSERT_TRUE(life.dismiss(100, true));
        EXPECT_EQ(life.phase(), Phase::HandingOver);
        EXPECT_TRUE(life.page_plays());
        EXPECT_FALSE(life.window_moves()) << "the window stays as it is while the page takes over";
        GlowLife::Close close;
        if (c.close_at < c.answered_at) {
            close = life.close(c.close_at);
            life.page_answered(c.taken, c.answered_at);
        } else {
            life.page_answered(c.taken, c.answered_at);
            close = life.close(c.close_at);
        }
        EXPECT_EQ(life.phase(), c.taken ? Phase::PagePlays : Phase::Fading);
        EXPECT_EQ(life.window_moves(), !c.taken);
        EXPECT_EQ(close.when, c.when);
        if (c.when == When::Later) {
            EXPECT_DOUBLE_EQ(close.delay_ms, c.delay_ms);
        }
        if (c.held_close) {
            ASSERT_TRUE(life.held_close_ms());
            EXPECT_DOUBLE_EQ(*life.held_close_ms(), *c.held_close);
        }
        // The delayed close, when it comes, goes through.
        EXPECT_EQ(life.close(c.close_at + 1000).when, When::Now);
    }
}

}  // namespace
}  // namespace vorlix::shell
