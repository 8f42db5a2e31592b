#pragma once
// The settings table: one row per key, its value the compact JSON text of the value. Every
// reader and writer of the table goes through here. The keys the program itself reads are
// named below; the page's own keys (`theme`, `undo_grace_seconds`, …) pass through the
// generic store as any text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "sql/pool.hpp"

namespace vorlix::settings {

inline constexpr std::string_view kMonitorMode = "monitor_mode";
inline constexpr std::string_view kMonitorTarget = "monitor_target";
inline constexpr std::string_view kPauseUntil = "pause_until";
inline constexpr std::string_view kTheme = "theme";

// The stored text under `key`, undecoded; nothing when there is no row.
Result<std::optional<std::string>> read_text(const sql::Pool& pool, std::string_view key);

// Every row as key and stored text, in byte order of the keys.
using Entry = std::pair<std::string, std::string>;
Result<std::vector<Entry>> read_all_text(const sql::Pool& pool);

// The stored text of `global_shortcut_dismiss`, undecoded; nothing when there is no row.
Result<std::optional<std::string>> read_dismiss_shortcut_text(const sql::Pool& pool);

// A stored text holding one JSON string (white space around it allowed): that string.
// Anything else, malformed text included, is nothing.
std::optional<std::string> decode_string(const std::string& text);

// The value under `key` when it is a JSON string. A missing row, a database failure and any
// other value all count as unset.
std::optional<std::string> read_string(const sql::Pool& pool, std::string_view key);

// The compact JSON text a value is stored as; text that is not valid UTF-8 gets U+FFFD.
std::string encode(const nlohmann::json& value);
// Stores `text`, already encoded, under `key`.
Result<void> write_text(const sql::Pool& pool, std::string_view key, std::string_view text);

// Stores `value` as compact JSON under `key`, replacing what it held. Text that is not
// valid UTF-8 is stored with U+FFFD in its place.
Result<void> write(const sql::Pool& pool, std::string_view key, const nlohmann::json& value);

// Deletes the row of `key`; no row is a success.
Result<void> remove(const sql::Pool& pool, std::string_view key);

}  // namespace vorlix::settings
