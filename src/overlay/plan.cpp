/*
 * Decides which glow windows to open for one glow. plan_windows reads monitor_mode (default
 * "single") and monitor_target from the settings. In "extend" mode it lists all monitors, decodes
 * the style's edges once and keeps only the edges that no neighbouring monitor touches, skipping
 * any monitor left with none. In "duplicate" mode every monitor gets the whole style. Any other
 * mode resolves one monitor from the target, falling back to the primary. Edge and overlap tests
 * use wrapping 32-bit sums through add32.
 */
#include "overlay/plan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "overlay/monitors.hpp"
#include "settings_store.hpp"

namespace vorlix::overlay {

namespace {

// Log target for the plan's summary line.
constexpr std::string_view kTarget = "vorlix_lib::overlay";

// Geometry sums wrap around in 32 bits like the display system's own arithmetic; going
// through unsigned keeps the wrap well defined.
std::int32_t add32(std::int32_t a, std::int32_t b) {
    // Example: INT32_MAX + 1 yields INT32_MIN through the unsigned sum, instead of signed
    // overflow.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

Rect rect_of(const shell::Monitor& m) {
    return Rect{m.x, m.y, static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)};
}

// The stretches [a, a + alen) and [b, b + blen) share more than a point.
bool overlaps(std::int32_t a, std::int32_t alen, std::int32_t b, std::int32_t blen) {
    // Touching at a point is not an overlap. [0, 1920) and [1920, 3840) give max 1920, which is
    // not less than min 1920, so false. [0, 1080) and [500, 1580) give 500 < 1080, so true.
    return std::max(a, b) < std::min(add32(a, alen), add32(b, blen));
}

// The index is the monitor's position in the list, so extend mode can leave gaps such as m0, m2
// when a monitor keeps no edge.
std::string label_for(std::size_t index) { return fmt::format("m{}", index); }

}  // namespace

std::vector<std::string> decode_edges(const std::string& text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an array and
    // yields no edges.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return {};
    std::vector<std::string> edges;
    edges.reserve(json.size());
    for (const auto& item : json) {
        // One non-string entry rejects the whole list, not just that entry.
        if (!item.is_string()) return {};
        edges.push_back(item.get<std::string>());
    }
    return edges;
}

Result<shell::Monitor> resolve_target(shell::App& app, const std::optional<std::string>& target) {
    if (!target) return monitors::primary(app);
    // A list that cannot be had is no reason to show nothing: the primary monitor will do.
    auto all = monitors::list_all(app);
    // A failed listing falls back to the primary query, whose error is then the only possible
    // failure.
    if (!all) return monitors::primary(app);
    if (auto found = find_monitor_by_key(*all, *target)) return std::move(*found);
    return monitors::primary(app);
}

bool is_outer_edge(std::string_view edge, const Rect& own, const std::vector<Rect>& others) {
    const auto hides = [&](const Rect& o) {
        // Example: own at y=0 and another monitor at y=-1080 with h=1080: -1080+1080 equals own.y,
        // so when the x spans overlap that monitor hides the top edge.
        if (edge == "top") return add32(o.y, o.h) == own.y && overlaps(own.x, own.w, o.x, o.w);
        if (edge == "bottom") return o.y == add32(own.y, own.h) && overlaps(own.x, own.w, o.x, o.w);
        if (edge == "left") return add32(o.x, o.w) == own.x && overlaps(own.y, own.h, o.y, o.h);
        if (edge == "right") return o.x == add32(own.x, own.w) && overlaps(own.y, own.h, o.y, o.h);
        return false;
    };
    return std::none_of(others.begin(), others.end(), hides);
}

std::vector<std::string> outer_edges(const shell::Monitor& monitor, const std::vector<shell::Monitor>& all,
                                     const std::vector<std::string>& edges) {
    const std::string own_key = monitor_key(monitor);
    std::vector<Rect> others;
    for (const auto& m : all) {
        // Matching by key removes the monitor itself, and also any other monitor with an identical
        // key, from the neighbours.
        if (monitor_key(m) != own_key) others.push_back(rect_of(m));
    }
    const Rect own = rect_of(monitor);
    std::vector<std::string> kept;
    for (const auto& edge : edges) {
        if (is_outer_edge(edge, own, others)) kept.push_back(edge);
    }
    return kept;
}

std::optional<WindowPlan> plan_extend_monitor(std::size_t index, const shell::Monitor& monitor,
                                              const std::vector<shell::Monitor>& all,
                                              const std::vector<std::string>& edges, const GlowStyle& style) {
    const auto kept = outer_edges(monitor, all, edges);
    // A monitor left with no outer edge gets no window at all.
    if (kept.empty()) return std::nullopt;
    WindowPlan plan{label_for(index), monitor, style};
    try {
        // dump throws on strings that are not valid UTF-8. The catch below turns that into no
        // plan.
        plan.style.edges = nlohmann::json(kept).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // an edge name that is not valid UTF-8 cannot be encoded
    }
    return plan;
}

WindowPlan plan_duplicate_monitor(std::size_t index, const shell::Monitor& monitor, const GlowStyle& style) {
    return WindowPlan{label_for(index), monitor, style};
}

Result<std::vector<WindowPlan>> plan_windows(shell::App& app, const sql::Pool& pool, const GlowStyle& style) {
    // A missing mode setting means single; any unknown value also ends in the single branch.
    const std::string mode = settings::read_string(pool, settings::kMonitorMode).value_or("single");
    const auto target = settings::read_string(pool, settings::kMonitorTarget);

    std::vector<WindowPlan> plans;
    if (mode == "extend") {
        // In extend and duplicate modes a failed or empty monitor list becomes the plan's error;
        // only the single branch falls back to the primary.
        VX_TRY(const auto all, monitors::list_all(app));
        const auto edges = decode_edges(style.edges);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (auto plan = plan_extend_monitor(i, all[i], all, edges, style)) plans.push_back(std::move(*plan));
        }
    } else if (mode == "duplicate") {
        VX_TRY(const auto all, monitors::list_all(app));
        plans.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) plans.push_back(plan_duplicate_monitor(i, all[i], style));
    } else {
        VX_TRY(auto monitor, resolve_target(app, target));
        // The single mode's window is always labelled m0, whichever monitor was resolved.
        plans.push_back(WindowPlan{label_for(0), std::move(monitor), style});
    }

    // Reached only when planning succeeded; an extend plan with zero windows is still logged.
    log::info(kTarget, "overlay: plan_windows mode={} target={} -> {} window(s)", mode, debug_optional(target),
              plans.size());
    return plans;
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    const std::string& s = *value;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            // The named escapes are handled first; continue skips the generic handling below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the second block of control characters, in UTF-8.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\")";
    return out;
}

}  // namespace vorlix::overlay
