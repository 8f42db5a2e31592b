/*
 * Watches screen pixels through an X connection opened by each PixelWatch itself. The watch polls
 * one row of the root window with XGetImage until a predicate accepts a pixel or the deadline
 * passes. The predicates read pixels as 0xRRGGBB.
 */
#include "pixel_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace vorlix::bench {

// A pixel counts as red only when red is above 180 and green and blue are both below 90: 0xff0000
// passes, but 0xff8080 and 0x808080 do not.
bool is_red(unsigned long pixel) {
    const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return r > 180 && g < 90 && b < 90;
}

bool is_green(unsigned long pixel) {
    const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return g > 180 && r < 90 && b < 90;
}

PixelWatch::PixelWatch(int x, int y, int width) : display_(XOpenDisplay(nullptr)), x_(x), y_(y), width_(width) {}

PixelWatch::~PixelWatch() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::chrono::steady_clock::time_point> PixelWatch::wait_for(
    const std::function<bool(unsigned long)>& want, std::chrono::steady_clock::duration limit) {
    auto* display = static_cast<Display*>(display_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each poll grabs a fresh one-pixel-high row of width_ pixels; a grab that returns null is
        // skipped and retried after the pause.
        XImage* image = XGetImage(display, DefaultRootWindow(display), x_, y_, static_cast<unsigned>(width_), 1,
                                  AllPlanes, ZPixmap);
        if (image) {
            bool seen = false;
            for (int i = 0; i < width_ && !seen; ++i) seen = want(XGetPixel(image, i, 0));
            XDestroyImage(image);
            // The time is taken after the scan, so it is when this poller saw the pixel, up to one
            // grab and one 250 µs pause after the frame appeared.
            if (seen) return std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return std::nullopt;
}

}  // namespace vorlix::bench
