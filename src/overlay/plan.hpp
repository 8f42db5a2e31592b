#pragma once
// Which glow windows to open for one firing or preview: on which monitors, under which
// label, with which style. The monitor mode and target are read from the settings and the
// monitor layout from the shell for every plan, so a change applies to the next glow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "records.hpp"
#include "shell/app.hpp"
#include "sql/pool.hpp"

namespace vorlix::overlay {

// One window to open. In the extend mode `style.edges` holds only the edges kept on this
// monitor; otherwise it is the style's own text.
struct WindowPlan {
    std::string label;  // "m<index in the monitor list>"; "m0" in the single mode
    shell::Monitor monitor;
    GlowStyle style;

    bool operator==(const WindowPlan&) const = default;
};

// A monitor's rectangle with every value taken as signed 32-bit, sizes included.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
};

// The monitor named by `target` when it is connected, otherwise the primary monitor. Only
// the primary query can fail ("no monitors available"); without a target the monitor list
// is not asked for.
Result<shell::Monitor> resolve_target(shell::App& app, const std::optional<std::string>& target);

// Whether `edge` stays an outer edge of the desktop: "top", "bottom", "left" and "right" are
// dropped when another rectangle touches that side exactly along a stretch longer than zero;
// any other name always stays.
bool is_outer_edge(std::string_view edge, const Rect& own, const std::vector<Rect>& others);

// The edges, in input order and with duplicates, that stay outer edges of `monitor` against
// every monitor of `all` whose key differs from its own.
std::vector<std::string> outer_edges(const shell::Monitor& monitor, const std::vector<shell::Monitor>& all,
                                     const std::vector<std::string>& edges);

// The extend mode's window for the monitor at `index`: nothing when it keeps no edge.
std::optional<WindowPlan> plan_extend_monitor(std::size_t index, const shell::Monitor& monitor,
                                              const std::vector<shell::Monitor>& all,
                                              const std::vector<std::string>& edges, const GlowStyle& style);

// The duplicate mode's window for the monitor at `index`, with the whole style.
WindowPlan plan_duplicate_monitor(std::size_t index, const shell::Monitor& monitor, const GlowStyle& style);

// The windows for one glow, in monitor-list order; possibly none. Reads `monitor_mode` and
// `monitor_target` afresh and logs the outcome on success.
Result<std::vector<WindowPlan>> plan_windows(shell::App& app, const sql::Pool& pool, const GlowStyle& style);

// None, or Some("…") with quotes, backslashes and control characters escaped: how the plan's
// log line shows an optional text.
// A style's edges text as a list; anything but a JSON list of strings is no edges at all.
std::vector<std::string> decode_edges(const std::string& text);

std::string debug_optional(const std::optional<std::string>& value);

}  // namespace vorlix::overlay
