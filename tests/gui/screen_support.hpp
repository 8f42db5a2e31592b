#pragma once
// What the screen shows and the programs that make up a desktop around the suite's windows:
// root-window pixels, the compositing state, and helper programs started and stopped.

#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vorlix::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The root window as the X server holds it, which is what a compositor paints into.
inline Rgb pixel(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!shot) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    Rgb c{p[0], p[1], p[2]};
    g_object_unref(shot);
    return c;
}

inline bool near(Rgb a, Rgb b, int tolerance = 6) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string describe(Rgb c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A helper program in the background (a compositor, a window manager); 0 when it cannot start.
inline pid_t start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 0;
    return pid;
}

inline void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

inline bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

}  // namespace vorlix::testing
