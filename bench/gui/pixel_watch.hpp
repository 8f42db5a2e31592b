#pragma once
// Watches one pixel of the screen, or a row of them, from an X connection of its own, so the main loop under
// test is not the one that looks: a glow is seen the way the user sees it.

#include <chrono>
#include <functional>
#include <optional>

namespace vorlix::bench {

// The pixel's colour as 0xRRGGBB.
bool is_red(unsigned long pixel);
bool is_green(unsigned long pixel);

class PixelWatch {
public:
    // `width` pixels from (x, y) to the right: a thin moving shape crosses a row between two
    // frames where it could miss a single pixel.
    PixelWatch(int x, int y, int width = 1);
    ~PixelWatch();
    PixelWatch(const PixelWatch&) = delete;
    PixelWatch& operator=(const PixelWatch&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The moment a pixel of the row first satisfies `want`, or nothing by the deadline.
    std::optional<std::chrono::steady_clock::time_point> wait_for(const std::function<bool(unsigned long)>& want,
                                                                   std::chrono::steady_clock::duration limit);

private:
    void* display_;  // Display*: Xlib's macros stay out of the benchmarks' other headers
    int x_, y_, width_;
};

}  // namespace vorlix::bench
