#pragma once
// The stored records (a reminder, its glow style), the result records and event
// payloads that go to the pages, their compact JSON form and their row readers.
// The records carry what the database holds: nothing is validated, converted or
// defaulted here (`enabled` and `pulse` stay whatever integer the row holds).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json_write.hpp"
#include "sql/sqlite.hpp"

namespace vorlix {

// One row of `reminders`.
struct Reminder {
    std::int64_t id = 0;
    std::string name;
    std::string cron_expr;
    std::optional<std::int64_t> timeout_seconds;
    std::int64_t glow_style_id = 0;
    std::int64_t enabled = 0;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Reminder&) const = default;
};

// One row of `glow_styles`.
struct GlowStyle {
    std::int64_t id = 0;
    std::string edges;  // the stored JSON text of the edge list, carried unparsed
    std::int64_t size_px = 0;
    std::string color;
    double opacity = 0.0;
    std::int64_t pulse = 0;
    std::optional<std::int64_t> pulse_period_ms;
    std::string completion_effect;
    std::int64_t fade_in_ms = 0;
    std::int64_t fade_out_ms = 0;
    std::string name_position;
    std::optional<std::string> name_color;

    bool operator==(const GlowStyle&) const = default;
};

// One item of `list_reminders`: a reminder and the style it points at.
struct ReminderWithStyle {
    Reminder reminder;
    GlowStyle glow_style;

    bool operator==(const ReminderWithStyle&) const = default;
};

// Payload of "reminder:fire".
struct FirePayload {
    std::int64_t firing_id = 0;
    std::int64_t reminder_id = 0;
    std::string fired_at;

    bool operator==(const FirePayload&) const = default;
};

// Payload of "overlay:dismiss-begin".
struct DismissBeginPayload {
    std::int64_t firing_id = 0;

    bool operator==(const DismissBeginPayload&) const = default;
};

// Payload of "overlay:dismissed"; method is "shortcut", "tray" or "timeout".
struct DismissedPayload {
    std::int64_t firing_id = 0;
    std::string method;

    bool operator==(const DismissedPayload&) const = default;
};

// One item of `list_monitors`.
struct MonitorInfo {
    std::string id;  // the monitor key
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    bool is_primary = false;

    bool operator==(const MonitorInfo&) const = default;
};

// Result of `check_for_updates`.
struct UpdateInfo {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;

    bool operator==(const UpdateInfo&) const = default;
};

// Result of `get_stats_summary`.
struct StatsSummary {
    std::int64_t total_completed = 0;
    double avg_time_to_dismiss_ms = 0.0;
    std::int64_t today_completed = 0;

    bool operator==(const StatsSummary&) const = default;
};

// One row of `stats_daily`, one item of `get_stats_history`.
struct DailyStat {
    std::string date;
    std::int64_t completed_count = 0;
    std::int64_t total_time_to_dismiss_ms = 0;

    bool operator==(const DailyStat&) const = default;
};

// Result of `create_reminder`: an object, not a bare number.
struct CreatedId {
    std::int64_t id = 0;

    bool operator==(const CreatedId&) const = default;
};

// Appends the record's compact JSON object to `out`: members in field order, every
// member always, null for an absent optional.
void write_json(std::string& out, const Reminder& r);
void write_json(std::string& out, const GlowStyle& s);
void write_json(std::string& out, const ReminderWithStyle& rs);
void write_json(std::string& out, const FirePayload& p);
void write_json(std::string& out, const DismissBeginPayload& p);
void write_json(std::string& out, const DismissedPayload& p);
void write_json(std::string& out, const MonitorInfo& m);
void write_json(std::string& out, const UpdateInfo& u);
void write_json(std::string& out, const StatsSummary& s);
void write_json(std::string& out, const DailyStat& d);
void write_json(std::string& out, const CreatedId& c);

template <typename T>
    requires requires(std::string& out, const T& v) { write_json(out, v); }
std::string to_json(const T& record) {
    std::string out;
    write_json(out, record);
    return out;
}

// A list as a JSON array; "[]" when empty.
template <typename T>
    requires requires(std::string& out, const T& v) { write_json(out, v); }
std::string to_json(const std::vector<T>& items) {
    std::string out;
    json::write_array(out, items, [](std::string& o, const T& item) { write_json(o, item); });
    return out;
}

// Row readers: columns looked up by name, one at a time in field order; the first
// column that is missing or holds a misfitting storage class fails the read with the
// SQL access layer's error naming it.
Result<Reminder> read_reminder_row(const sql::Row& row);
Result<GlowStyle> read_glow_style_row(const sql::Row& row);
// The joined row of `list_reminders`: ids from the aliased columns `r_id` and `g_id`.
Result<ReminderWithStyle> read_reminder_with_style_row(const sql::Row& row);
Result<DailyStat> read_daily_stat_row(const sql::Row& row);

}  // namespace vorlix
