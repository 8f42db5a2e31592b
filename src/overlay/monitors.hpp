#pragma once
// The monitor layout as the shell reports it, and the monitor key: the textual identity
// of a monitor that the `monitor_target` setting stores. Nothing is cached; every query
// asks the shell afresh, so plugged, removed or moved monitors are seen at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "records.hpp"
#include "shell/app.hpp"

namespace vorlix::overlay {

namespace monitors {

// Every monitor, in the shell's order; never empty on success.
Result<std::vector<shell::Monitor>> list_all(shell::App& app);

// The primary monitor, else the first of all monitors. Every failure is the one error
// "no monitors available"; the cause goes to the log only.
Result<shell::Monitor> primary(shell::App& app);

}  // namespace monitors

// "<name>@<width>x<height>+<x>,<y>", the name being "monitor" when absent or empty.
// Compared byte for byte: a moved, resized or renamed monitor gets a new key.
std::string monitor_key(const shell::Monitor& monitor);

// One line for the log: "<name>@<width>x<height>+<x>,<y> (scale <s.ss>)", the name being
// "<unnamed>" when absent or empty.
std::string describe_monitor(const shell::Monitor& monitor);

// One record per monitor, in list order; `is_primary` exactly where the key equals
// `primary_key`.
std::vector<MonitorInfo> monitor_infos(const std::vector<shell::Monitor>& list,
                                       const std::optional<std::string>& primary_key);

// The first monitor of the list whose key equals `key`.
std::optional<shell::Monitor> find_monitor_by_key(const std::vector<shell::Monitor>& list, std::string_view key);

}  // namespace vorlix::overlay
