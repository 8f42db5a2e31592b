// How fast the dismiss shortcut acts: from the key press, sent through XTest, to the
// glow's window being told "overlay:dismiss-begin", over 100 presses. The whole path runs
// as in the program (grab, listener thread, task on the runtime, dismissal); only the
// windows are a recording stand-in, which notes when the event was sent.

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/fake_shell.hpp"
#include "db.hpp"
#include "overlay/mod.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "shell/global_shortcut.hpp"
#include "shortcuts.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "gui_bench.hpp"

namespace vorlix::bench {

namespace {

using namespace std::chrono;
using Clock = steady_clock;

// Each press dismisses its own glow, spawned for firing id i, for i from 1 to kPresses.
constexpr int kPresses = 100;

// Notes when each window was told that its glow ends, and when the dismissal was done.
class TimedShell : public testing::FakeShell {
public:
    // Only the first dismiss-begin since the last begun() call is kept, so later windows of the
    // same glow do not move the time. The time is read before taking the lock, so waiting on the
    // mutex is not counted.
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        const auto now = Clock::now();
        if (event == "overlay:dismiss-begin") {
            std::lock_guard lock(mutex_);
            if (!begun_) begun_ = now;
            changed_.notify_all();
        }
        FakeShell::emit_to(label, event, std::move(payload));
    }
    // Each overlay:dismissed raises a running count that begun() compares against.
    void emit(std::string_view event, std::string payload) override {
        if (event == "overlay:dismissed") {
            std::lock_guard lock(mutex_);
            ++dismissed_;
            changed_.notify_all();
        }
        FakeShell::emit(event, std::move(payload));
    }
    // Waits up to 5 s for a dismiss-begin, then takes it and clears it so the next press starts
    // fresh. It then waits up to 5 s more until the count passes dismissals_before, so the next
    // glow is not spawned while this one is still closing. For press 3 it passes 2 and returns
    // after the third dismissal; it gives nullopt if no begin came.
    std::optional<Clock::time_point> begun(int dismissals_before) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, seconds(5), [&] { return begun_.has_value(); });
        const auto at = std::exchange(begun_, std::nullopt);
        changed_.wait_for(lock, seconds(5), [&] { return dismissed_ > dismissals_before; });
        return at;
    }

private:
    // The mutex guards begun_ and dismissed_, which emit_to and emit write from whatever thread
    // calls them while begun() reads them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> begun_;
    int dismissed_ = 0;
};

}  // namespace

void shortcut_latency() {
    using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);
    // XTest is loaded at run time, so a missing libXtst.so.6 yields the no-measurement line
    // instead of a failure to start.
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    const auto fake = xtst ? reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent")) : nullptr;
    // The fake keys go through a display connection of their own.
    Display* keys = XOpenDisplay(nullptr);
    if (fake == nullptr || keys == nullptr) {
        std::printf("shortcut latency: no measurement (no display or no libXtst.so.6)\n");
        if (keys) XCloseDisplay(keys);
        if (xtst) dlclose(xtst);
        return;
    }
    // Each event is flushed at once, so it leaves for the server at the moment the timing assumes,
    // not whenever Xlib's buffer fills.
    const auto key = [&](KeySym sym, bool down) {
        fake(keys, XKeysymToKeycode(keys, sym), down ? True : False, CurrentTime);
        XFlush(keys);
    };

    char dir_template[] = "/tmp/vorlix-shortcut-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    const std::filesystem::path dir = dir_template;
    std::vector<double> ms;
    {
        auto pool = db::init_db(dir);
        if (!pool) {
            std::printf("shortcut latency: %s\n", pool.error().chain().c_str());
            return;
        }
        TimedShell app;
        // A single 1280×1024 monitor serves both as the primary answer and as the full list, for
        // placing glows.
        const shell::Monitor monitor{"DP-1", 1280, 1024, 0, 0, shell::WorkArea{0, 0, 1280, 1024}, 1.0};
        app.primary_answer = std::optional<shell::Monitor>{monitor};
        app.all = std::vector<shell::Monitor>{monitor};
        auto state = std::make_shared<const AppState>(AppState{*pool, overlay::OverlayState::create(),
                                                               scheduler::signal_channel().first,
                                                               std::make_shared<overlay::RecentDismissals>()});
        shell::GlobalShortcut service;
        runtime::Runtime rt;
        (void)pool->execute(
            "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
            "VALUES ('Bench', '* * * * *', 1, 't', 't')");
        // The loop presses Control, Shift and d. If registration fails, its error is printed and
        // no key is pressed.
        if (auto registered = register_dismiss_shortcut(rt, app, service, state); !registered) {
            std::printf("shortcut latency: %s\n", registered.error().chain().c_str());
        } else {
            for (int i = 1; i <= kPresses; ++i) {
                (void)pool->execute("INSERT INTO firings (id, reminder_id, fired_at) VALUES (?1, 1, 't')",
                                    {sql::bind(std::int64_t{i})});
                // A failed spawn ends the loop; the count check after the scope reports how many
                // presses got through.
                if (!overlay::spawn_for_firing(overlay::Context{rt, app, state->overlay, *pool}, i, 1)) break;
                key(XK_Control_L, true);
                key(XK_Shift_L, true);
                // The clock is read after both modifiers are down, just before d, so only the key
                // that completes the chord is timed.
                const auto pressed = Clock::now();
                key(XK_d, true);
                // The keys are released only after the dismissal has finished, so the releases
                // stay out of the timing and off the next round.
                const auto begun = app.begun(i - 1);
                key(XK_d, false);
                key(XK_Shift_L, false);
                key(XK_Control_L, false);
                // No dismiss-begin within 5 s ends the rounds, after the keys are released.
                if (!begun) break;
                ms.push_back(duration<double, std::milli>(*begun - pressed).count());
            }
        }
        rt.shutdown();
        service.stop();
    }
    std::filesystem::remove_all(dir);
    XCloseDisplay(keys);
    dlclose(xtst);

    // A short run is reported, but whatever presses did succeed are still summarised below.
    if (ms.size() != static_cast<std::size_t>(kPresses)) {
        std::printf("shortcut latency: only %zu of %d presses dismissed a glow\n", ms.size(), kPresses);
        if (ms.empty()) return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("shortcut press to overlay:dismiss-begin, %zu presses: p50 %.3f ms, p95 %.3f ms, max %.3f ms\n",
                ms.size(), percentile(ms, 0.50), percentile(ms, 0.95), ms.back());
}

}  // namespace vorlix::bench
