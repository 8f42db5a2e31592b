/*
 * Tracks a glow's phase through its steps: wait_for_page and show bring it on screen, dismiss
 * starts a fade or a hand-over to the page, page_answered settles the hand-over, and close decides
 * when the window may go.
 */
#include "shell/glow_life.hpp"

namespace vorlix::shell {

void GlowLife::wait_for_page() {
    if (phase_ == Phase::Hidden) phase_ = Phase::Waiting;
}

bool GlowLife::show(double now_ms) {
    if (dismissed()) return false;
    if (phase_ != Phase::Shown) {
        times_ = {now_ms, std::nullopt};
        phase_ = Phase::Shown;
        shown_ = true;
    }
    return true;
}

bool GlowLife::dismiss(double now_ms, bool page_plays) {
    if (dismissed()) return false;
    // Dismissed while unshown, the motion starts at the dismissal itself.
    if (phase_ != Phase::Shown) times_ = {now_ms, std::nullopt};
    times_.dismissed_ms = now_ms;
    page_asked_ = page_plays;
    phase_ = page_plays ? Phase::HandingOver : Phase::Fading;
    return true;
}

void GlowLife::page_answered(bool taken, double now_ms) {
    if (phase_ != Phase::HandingOver) return;
    effect_seen_ms_ = now_ms;
    phase_ = taken ? Phase::PagePlays : Phase::Fading;
}

GlowLife::Close GlowLife::close(double now_ms) {
    // Worked out once, and only for a dismissal handed to the page.
    if (!page_asked_ || !times_.dismissed_ms || close_delay_ms_) return {};
    const double after_dismissal = now_ms - *times_.dismissed_ms;
    if (!effect_seen_ms_) {
        close_delay_ms_ = after_dismissal;
        return {Close::When::OnAnswer, 0};
    }
    const double late = *effect_seen_ms_ - *times_.dismissed_ms;
    // Under 1 ms of lag counts as none: the close happens now.
    if (late < 1) return {};
    close_delay_ms_ = after_dismissal;
    return {Close::When::Later, late};
}

}  // namespace vorlix::shell
