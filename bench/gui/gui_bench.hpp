#pragma once
// The measurements of the display benchmark, one file each; main runs them in turn.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gtk/gtk_app.hpp"
#include "shell_probe.hpp"

namespace vorlix::bench {

// The value at quantile q (0..1) of the samples, nearest rank; 0 without samples.
inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// spawn_for_firing to the glow's first frame on screen, over 30 firings, and the memory of
// one open glow window; with or without the warm spare windows that start-up keeps.
// `effect`: the style's completion effect; one that animates the page is shown as fast.
void glow_latency(shell::GtkApp& app, bool spares, const std::string& effect);
// A pulsing glow with each completion effect: its memory, CPU and pulse frames on screen while
// shown, what the effect costs while it plays, and how soon the effect is seen after the
// dismissal request.
void glow_motion_cost(shell::GtkApp& app);
// A pulsing glow's CPU with a compositor and without one, how soon its pulse moves again when
// the compositor comes back, and a still glow's CPU without one. `compositor(on)` starts or
// stops the benchmark's own compositor and waits until the screen follows; false if it cannot.
void pulse_without_compositor_cost(shell::GtkApp& app, const std::function<bool(bool)>& compositor);
// A key press of the dismiss chord (XTest) to "overlay:dismiss-begin" being sent.
void shortcut_latency();
// What the idle program costs (PSS, CPU, wake-ups of the whole process tree), started
// --minimized and with its settings window shown.
void idle_cost();

// The environment a benchmark starts the program with: this process's, with a data
// directory and a log filter of its own.
std::vector<std::string> program_environment(const std::string& data_home, std::string_view log_filter);
// The executable the program benchmarks start: VORLIX_BENCH_PROGRAM, else this build's.
std::string measured_program();
// Thirty reminders due in the same minute, run by the real engine: when each glow has been
// drawn, and a page's command round trips meanwhile.
void burst_latency(shell::GtkApp& app);
// SIGTERM to the program while it fires a burst: how long until it has exited.
void quit_mid_burst();
// The real settings page on the program's commands: its start-up with 1,000 stored
// reminders (window shown to the start-up sequence finished), and a style change with the
// on-screen preview on to the new glow on screen; oversized and deeply nested input from the
// page (answers, memory) and a listing with a damaged row.
void settings_page(shell::GtkApp& app, bool start_up, bool preview, bool oversized);
// `copies` copies of the program side by side, each with `reminders` due every minute (5 s
// timeouts) for `minutes`: the tree's private memory and PSS at second 40 of each minute, and
// the growth per glow; with `settings_shown` each copy starts with its settings window open.
// soak_from_environment takes the four from VORLIX_SOAK_*.
void soak(int minutes, int reminders, int copies, bool settings_shown);
void soak_from_environment();

}  // namespace vorlix::bench
