/*
 * Renders the default window icon, a white bell on a dark rounded tile with a violet edge glow and
 * rim, as straight-alpha RGBA bytes, computed once and then cached. The shapes live in 64-unit
 * grid coordinates. draw() samples each output pixel kSamples × kSamples times, and sample()
 * composites the layers back to front onto a premultiplied Pixel. draw() then averages the samples
 * and divides alpha back out.
 */
#include "shell/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vorlix::shell {

namespace {

// The artwork is laid out on a 64 x 64 grid (as the favicon is) and sampled down. No image
// library is linked into the core, and the shapes are few: a small rasteriser does.
constexpr double kGrid = 64.0;
constexpr int kSamples = 4;  // per pixel and axis, for smooth edges

struct Point {
    double x, y;
};

struct Rgba {
    double r, g, b, a;  // straight colour, 0..1
};

// For example, hex(0x7c3aed, 0.35) gives r = 124/255, g = 58/255, b = 237/255 and a = 0.35.
constexpr Rgba hex(unsigned rgb, double alpha) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

Rgba mix(const Rgba& a, const Rgba& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Premultiplied accumulator.
struct Pixel {
    double r = 0, g = 0, b = 0, a = 0;
    // This is source-over compositing into a premultiplied accumulator, so opaque white over
    // anything yields (1, 1, 1, 1).
    void over(const Rgba& c) {
        r = c.r * c.a + r * (1 - c.a);
        g = c.g * c.a + g * (1 - c.a);
        b = c.b * c.a + b * (1 - c.a);
        a = c.a + a * (1 - c.a);
    }
};

// Signed distance to a rounded square centred on the grid: negative inside.
double rounded_square(Point p, double half, double radius) {
    // q is how far p lies past the straight part of each side. The result is the length of the
    // positive part plus the inner distance, minus the corner radius.
    const double qx = std::abs(p.x - kGrid / 2) - (half - radius);
    const double qy = std::abs(p.y - kGrid / 2) - (half - radius);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// A glow band `depth` deep, `t` = distance from its edge / depth.
Rgba glow(double t) {
    static constexpr Rgba kEdge = hex(0xc4b5fd, 0.95);
    static constexpr Rgba kMid = hex(0x7c3aed, 0.35);
    static constexpr Rgba kEnd = hex(0x7c3aed, 0.0);
    // From t = 0 to 0.4, alpha fades from 0.95 to 0.35, and over the rest it fades to 0. At t =
    // 0.2 the colour lies halfway between kEdge and kMid, with alpha 0.65.
    if (t < 0.4) return mix(kEdge, kMid, t / 0.4);
    return mix(kMid, kEnd, (t - 0.4) / 0.6);
}

void cubic(std::vector<Point>& out, Point p0, Point p1, Point p2, Point p3) {
    constexpr int kSteps = 24;
    // The loop starts at i = 1 because p0 is already the last point in out, so each curve adds 24
    // points.
    for (int i = 1; i <= kSteps; ++i) {
        const double t = static_cast<double>(i) / kSteps, u = 1 - t;
        out.push_back({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                       u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
    }
}

// The bell's body: a dome on straight sides that flare out to the rim.
std::vector<Point> bell_outline() {
    // The outline holds the start point, 24 dome points, 7 straight points and 24 more dome
    // points, ending back at (32, 19). That final duplicate forms a zero-height edge, which inside
    // skips.
    std::vector<Point> p{{32, 19}};
    cubic(p, {32, 19}, {25.5, 19}, {22, 24}, {22, 30});
    for (Point q : {Point{22, 36}, Point{19, 40}, Point{19, 41.5}, Point{45, 41.5}, Point{45, 40}, Point{42, 36},
                    Point{42, 30}})
        p.push_back(q);
    cubic(p, {42, 30}, {42, 24}, {38.5, 19}, {32, 19});
    return p;
}

bool inside(const std::vector<Point>& polygon, Point p) {
    bool in = false;
    // This is even-odd ray casting. j trails i, so every edge is tested, including the closing
    // one. The strict y test skips horizontal edges and so never divides by zero.
    for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const Point a = polygon[i], b = polygon[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

bool in_bell(const std::vector<Point>& body, Point p) {
    // The knob is a radius-2 disc just above the dome top at y = 19. The clapper is the lower half
    // of a radius-4 disc below the rim.
    const bool knob = std::hypot(p.x - 32, p.y - 17.5) <= 2;
    const bool clapper = p.y >= 43.5 && std::hypot(p.x - 32, p.y - 43.5) <= 4;
    return knob || clapper || inside(body, p);
}

Pixel sample(const std::vector<Point>& body, Point p) {
    Pixel px;
    if (rounded_square(p, 32, 14) > 0) return px;  // outside the tile: transparent
    px.over(mix(hex(0x1b1530, 1), hex(0x09090b, 1), p.y / kGrid));
    constexpr double kDepth = 28;
    // These are the distances to the four grid edges. Corners near two edges get two glow layers.
    for (double d : {p.y, kGrid - p.y, p.x, kGrid - p.x})
        if (d < kDepth) px.over(glow(d / kDepth));
    // The rim is a band one unit wide around a slightly inset tile outline.
    if (std::abs(rounded_square(p, 31.5, 13.5)) <= 0.5) px.over(hex(0xc4b5fd, 0.9));  // the rim
    if (in_bell(body, p)) px.over(hex(0xffffff, 1));
    return px;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

std::array<std::uint8_t, kDefaultWindowIconBytes> draw() {
    std::array<std::uint8_t, kDefaultWindowIconBytes> out{};
    const std::vector<Point> body = bell_outline();
    // If the size were 32, unit would be 2, and pixel (0, 0)'s first sample would fall at (0.25,
    // 0.25).
    const double unit = kGrid / kDefaultWindowIconSize;
    for (std::uint32_t y = 0; y < kDefaultWindowIconSize; ++y) {
        for (std::uint32_t x = 0; x < kDefaultWindowIconSize; ++x) {
            Pixel sum;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Pixel s = sample(body, {(x + (sx + 0.5) / kSamples) * unit, (y + (sy + 0.5) / kSamples) * unit});
                    sum.r += s.r, sum.g += s.g, sum.b += s.b, sum.a += s.a;
                }
            }
            constexpr double n = kSamples * kSamples;
            const double a = sum.a / n;
            std::uint8_t* o = &out[(std::size_t{y} * kDefaultWindowIconSize + x) * 4];
            // Fully transparent pixels keep the zero colour from value initialisation, which
            // avoids dividing by zero.
            if (a > 0) {
                o[0] = byte(sum.r / n / a);
                o[1] = byte(sum.g / n / a);
                o[2] = byte(sum.b / n / a);
            }
            o[3] = byte(a);
        }
    }
    return out;
}

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() {
    // As a function-local static, the icon is drawn once on the first call, even with concurrent
    // callers, and the returned span stays valid for the program's lifetime.
    static const std::array<std::uint8_t, kDefaultWindowIconBytes> pixels = draw();
    return pixels;
}

}  // namespace vorlix::shell
