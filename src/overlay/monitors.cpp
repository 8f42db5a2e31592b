/*
 * Asks the shell about the connected monitors and turns each monitor into its key, a log
 * description and a MonitorInfo record. Both queries first pick a window through query_window,
 * since the shell answers only through a window. list_all logs every entry before rejecting an
 * empty list. primary tries the shell's own primary monitor, then falls back to the first monitor
 * of the full list, and turns every failure into the same message. monitor_key is the shared
 * identity: monitor_infos compares it with the primary key, and find_monitor_by_key matches it
 * against a stored target.
 */
#include "overlay/monitors.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace vorlix::overlay {

namespace {

// Log target for every line written by this file.
constexpr std::string_view kTarget = "vorlix_lib::overlay::monitors";
constexpr std::string_view kNoMonitors = "no monitors available";

// An empty name counts as no name, so both cases give the same key and description.
bool has_name(const shell::Monitor& m) { return m.name.has_value() && !m.name->empty(); }

// The shell answers monitor questions through a window; any of ours will do.
std::optional<std::string> query_window(const shell::App& app) {
    auto labels = app.window_labels();
    if (labels.empty()) return std::nullopt;
    // Which window answers depends on the order of window_labels; the first label is taken.
    return std::move(labels.front());
}

}  // namespace

namespace monitors {

Result<std::vector<shell::Monitor>> list_all(shell::App& app) {
    const auto window = query_window(app);
    if (!window) return fail("no webview window to query monitors from");

    auto list = app.available_monitors(*window);
    // Unlike primary, this failure keeps the shell's error chain in the returned message.
    if (!list) return failf("available_monitors failed: {}", list.error().chain());

    std::vector<std::string> descriptions;
    descriptions.reserve(list->size());
    for (const auto& m : *list) descriptions.push_back(describe_monitor(m));
    // Logged before the empty check, so an empty answer from the shell still shows up in the log.
    log::info(kTarget, "monitors::list_all: available_monitors returned {} entries: [{}]", list->size(),
              fmt::join(descriptions, ", "));

    if (list->empty()) return fail(std::string(kNoMonitors));
    return std::move(*list);
}

Result<shell::Monitor> primary(shell::App& app) {
    const auto window = query_window(app);
    if (!window) {
        log::info(kTarget, "monitors::primary: no webview window available to query");
        return fail(std::string(kNoMonitors));
    }

    auto reported = app.primary_monitor(*window);
    // The result is an optional inside a Result: the call must succeed and also name a monitor.
    if (reported && *reported) {
        log::info(kTarget, "monitors::primary: primary_monitor -> {}", describe_monitor(**reported));
        return std::move(**reported);
    }
    // The log tells a None answer apart from a failed call; the caller gets the same fallback
    // either way.
    if (reported) log::info(kTarget, "monitors::primary: primary_monitor returned None, falling back");
    else log::info(kTarget, "monitors::primary: primary_monitor failed ({}), falling back", reported.error().chain());

    auto all = app.available_monitors(*window);
    if (!all) {
        log::info(kTarget, "monitors::primary: available_monitors fallback failed: {}", all.error().chain());
        return fail(std::string(kNoMonitors));
    }
    log::info(kTarget, "monitors::primary: available_monitors fallback returned {} entries", all->size());
    if (all->empty()) return fail(std::string(kNoMonitors));
    // The fallback takes the first monitor in the shell's order, which is not necessarily the
    // primary one.
    return std::move(all->front());
}

}  // namespace monitors

std::string monitor_key(const shell::Monitor& m) {
    // Example: name "HDMI-1", 1920x1080 at x=-1280, y=0 gives "HDMI-1@1920x1080+-1280,0". A
    // negative offset keeps the literal "+".
    return fmt::format("{}@{}x{}+{},{}", has_name(m) ? *m.name : std::string_view("monitor"), m.width, m.height,
                       m.x, m.y);
}

std::string describe_monitor(const shell::Monitor& m) {
    return fmt::format("{}@{}x{}+{},{} (scale {:.2f})", has_name(m) ? *m.name : std::string_view("<unnamed>"),
                       m.width, m.height, m.x, m.y, m.scale_factor);
}

std::vector<MonitorInfo> monitor_infos(const std::vector<shell::Monitor>& list,
                                       const std::optional<std::string>& primary_key) {
    std::vector<MonitorInfo> infos;
    infos.reserve(list.size());
    for (const auto& m : list) {
        std::string key = monitor_key(m);
        MonitorInfo info;
        // When no primary key is given, no monitor is marked. Two monitors with identical keys
        // would both be marked.
        info.is_primary = primary_key.has_value() && *primary_key == key;
        // An unnamed monitor shows its whole key as its name.
        info.name = has_name(m) ? *m.name : key;
        info.id = std::move(key);
        info.x = m.x;
        info.y = m.y;
        info.width = m.width;
        info.height = m.height;
        info.scale_factor = m.scale_factor;
        infos.push_back(std::move(info));
    }
    return infos;
}

std::optional<shell::Monitor> find_monitor_by_key(const std::vector<shell::Monitor>& list, std::string_view key) {
    for (const auto& m : list) {
        // Returns a copy of the first match, so among monitors with identical keys the earliest in
        // the list wins.
        if (monitor_key(m) == key) return m;
    }
    return std::nullopt;
}

}  // namespace vorlix::overlay
