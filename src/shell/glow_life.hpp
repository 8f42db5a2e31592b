#pragma once
// A glow window's life on screen as one phase, changed only by the named steps below: built
// and hidden, waiting for its page, shown, and its dismissal (faded on the window, or played by
// the page), up to the moment it may close. The shell's window owns one; what it may do next
// (move its opacity, keep its input away, close) is read off the phase.

#include <optional>

#include "shell/glow_motion.hpp"

namespace vorlix::shell {

class GlowLife {
public:
    enum class Phase {
        Hidden,       // built and not asked to show: a spare, or a glow whose siblings are being built
        Waiting,      // asked to show; its page has yet to load and draw the glow
        Shown,        // on screen; its motion runs from times().shown_ms
        Fading,       // dismissed; the fade-out runs on the window's opacity
        HandingOver,  // dismissed; its page is being handed the pulse and the fade to play the effect
        PagePlays,    // the page plays the effect and the fade; the window is opaque
    };

    Phase phase() const { return phase_; }
    const MotionTimes& times() const { return times_; }

    // Asked to show while its page cannot draw yet: shown once it has (show).
    void wait_for_page();
    // On screen from `now_ms`; a window shown again keeps the motion's start. False for a
    // glow whose dismissal has begun: it is not to show any more.
    bool show(double now_ms);
    // The dismissal begins at `now_ms`; `page_plays`: its page is handed the effect. False when
    // it had begun already.
    bool dismiss(double now_ms, bool page_plays);
    // The page has answered the hand-over at `now_ms`, having drawn the effect's first frame
    // (`taken`) or not, when the window fades like any other. A close held until then is due
    // `held_close_ms()` after this.
    void page_answered(bool taken, double now_ms);

    // What a close asked for at `now_ms` does. A page that plays the effect was told of the
    // dismissal later than the core, which counts the close from the dismissal: the close is
    // counted from when the page had drawn the effect's first frame instead.
    struct Close {
        enum class When { Now, Later, OnAnswer } when = When::Now;
        double delay_ms = 0;  // for Later
    };
    Close close(double now_ms);
    // The delay, after the page's answer, of a close that came before it.
    std::optional<double> held_close_ms() const { return close_delay_ms_; }

    // Questions the shell asks.
    bool waiting() const { return phase_ == Phase::Waiting; }
    bool on_screen() const { return phase_ == Phase::Shown || (dismissed() && shown_); }
    bool dismissed() const { return times_.dismissed_ms.has_value(); }
    // The window's opacity carries the motion (the shell's clock sets it).
    // A glow dismissed before it was ever shown has nothing to move.
    bool window_moves() const { return phase_ == Phase::Shown || (phase_ == Phase::Fading && shown_); }
    // Its page is (being) handed the dismissal: the window stays as it is.
    bool page_plays() const { return phase_ == Phase::HandingOver || phase_ == Phase::PagePlays; }

private:
    Phase phase_ = Phase::Hidden;
    MotionTimes times_;
    std::optional<double> effect_seen_ms_;
    std::optional<double> close_delay_ms_;
    bool page_asked_ = false;
    bool shown_ = false;  // it was on screen before its dismissal
};

}  // namespace vorlix::shell
