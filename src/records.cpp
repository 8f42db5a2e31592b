/*
 * Turns the record types into JSON objects and reads reminders, glow styles, their joined form and
 * daily statistics from SQL rows. Each write_json opens an ObjectWriter on the output, adds that
 * record's fields in a fixed key order and closes it. The readers take each column by name, with
 * VX_TRY stopping at the first column that cannot be read. Joined reminder-and-style rows alias
 * the two id columns as r_id and g_id, while the other columns keep their plain names.
 */
#include "records.hpp"

#include <string_view>

namespace vorlix {

namespace {

// Shared by the Reminder and ReminderWithStyle writers, so both emit the reminder keys in the same
// order and at the top level.
void write_reminder_members(json::ObjectWriter& o, const Reminder& r) {
    // Each field call returns the writer, so the whole record is one chain.
    o.field("id", r.id)
        .field("name", r.name)
        .field("cron_expr", r.cron_expr)
        .field("timeout_seconds", r.timeout_seconds)
        .field("glow_style_id", r.glow_style_id)
        .field("enabled", r.enabled)
        .field("created_at", r.created_at)
        .field("updated_at", r.updated_at);
}

// The id column is a parameter because the joined listing row aliases it.
Result<Reminder> read_reminder(const sql::Row& row, std::string_view id_column) {
    // Starts from a default Reminder, and each column overwrites its member in turn; a failing
    // column ends the read before the rest are taken.
    Reminder r;
    VX_TRY(r.id, row.get_i64(id_column));
    VX_TRY(r.name, row.get_text("name"));
    VX_TRY(r.cron_expr, row.get_text("cron_expr"));
    // A nullable column, read into an optional.
    VX_TRY(r.timeout_seconds, row.get_opt_i64("timeout_seconds"));
    VX_TRY(r.glow_style_id, row.get_i64("glow_style_id"));
    // The enabled flag is read as a 64-bit integer, not a boolean.
    VX_TRY(r.enabled, row.get_i64("enabled"));
    VX_TRY(r.created_at, row.get_text("created_at"));
    VX_TRY(r.updated_at, row.get_text("updated_at"));
    return r;
}

Result<GlowStyle> read_glow_style(const sql::Row& row, std::string_view id_column) {
    GlowStyle s;
    VX_TRY(s.id, row.get_i64(id_column));
    // Kept as raw text; the overlay code decodes it as a JSON list of edge names.
    VX_TRY(s.edges, row.get_text("edges"));
    VX_TRY(s.size_px, row.get_i64("size_px"));
    VX_TRY(s.color, row.get_text("color"));
    VX_TRY(s.opacity, row.get_f64("opacity"));
    VX_TRY(s.pulse, row.get_i64("pulse"));
    // Nullable: with no period, the overlay query leaves out pulse_ms.
    VX_TRY(s.pulse_period_ms, row.get_opt_i64("pulse_period_ms"));
    VX_TRY(s.completion_effect, row.get_text("completion_effect"));
    VX_TRY(s.fade_in_ms, row.get_i64("fade_in_ms"));
    VX_TRY(s.fade_out_ms, row.get_i64("fade_out_ms"));
    VX_TRY(s.name_position, row.get_text("name_position"));
    // Nullable, like pulse_period_ms.
    VX_TRY(s.name_color, row.get_opt_text("name_color"));
    return s;
}

}  // namespace

void write_json(std::string& out, const Reminder& r) {
    json::ObjectWriter o(out);
    write_reminder_members(o, r);
    // Closing follows the last field, so every member must be written before close.
    o.close();
}

void write_json(std::string& out, const GlowStyle& s) {
    json::ObjectWriter o(out);
    o.field("id", s.id)
        .field("edges", s.edges)
        .field("size_px", s.size_px)
        .field("color", s.color)
        .field("opacity", s.opacity)
        .field("pulse", s.pulse)
        .field("pulse_period_ms", s.pulse_period_ms)
        .field("completion_effect", s.completion_effect)
        .field("fade_in_ms", s.fade_in_ms)
        .field("fade_out_ms", s.fade_out_ms)
        .field("name_position", s.name_position)
        .field("name_color", s.name_color);
    o.close();
}

void write_json(std::string& out, const ReminderWithStyle& rs) {
    json::ObjectWriter o(out);
    write_reminder_members(o, rs.reminder);
    // The style is written as a nested object under the glow_style key, after the reminder's own
    // keys.
    o.field_with("glow_style", [&](std::string& buf) { write_json(buf, rs.glow_style); });
    o.close();
}

void write_json(std::string& out, const FirePayload& p) {
    json::ObjectWriter o(out);
    // The event payload for one firing.
    o.field("firing_id", p.firing_id).field("reminder_id", p.reminder_id).field("fired_at", p.fired_at);
    o.close();
}

void write_json(std::string& out, const DismissBeginPayload& p) {
    json::ObjectWriter o(out);
    o.field("firing_id", p.firing_id);
    o.close();
}

void write_json(std::string& out, const DismissedPayload& p) {
    json::ObjectWriter o(out);
    o.field("firing_id", p.firing_id).field("method", p.method);
    o.close();
}

void write_json(std::string& out, const MonitorInfo& m) {
    json::ObjectWriter o(out);
    // The id is the monitor key from monitor_infos.
    o.field("id", m.id)
        .field("name", m.name)
        .field("x", m.x)
        .field("y", m.y)
        .field("width", m.width)
        .field("height", m.height)
        .field("scale_factor", m.scale_factor)
        .field("is_primary", m.is_primary);
    o.close();
}

void write_json(std::string& out, const UpdateInfo& u) {
    json::ObjectWriter o(out);
    o.field("current_version", u.current_version)
        .field("latest_version", u.latest_version)
        .field("update_available", u.update_available)
        .field("notes", u.notes)
        .field("pub_date", u.pub_date);
    o.close();
}

void write_json(std::string& out, const StatsSummary& s) {
    json::ObjectWriter o(out);
    o.field("total_completed", s.total_completed)
        .field("avg_time_to_dismiss_ms", s.avg_time_to_dismiss_ms)
        .field("today_completed", s.today_completed);
    o.close();
}

void write_json(std::string& out, const DailyStat& d) {
    json::ObjectWriter o(out);
    o.field("date", d.date)
        .field("completed_count", d.completed_count)
        .field("total_time_to_dismiss_ms", d.total_time_to_dismiss_ms);
    o.close();
}

void write_json(std::string& out, const CreatedId& c) {
    json::ObjectWriter o(out);
    o.field("id", c.id);
    o.close();
}

// Plain table rows name their key column "id".
Result<Reminder> read_reminder_row(const sql::Row& row) { return read_reminder(row, "id"); }

Result<GlowStyle> read_glow_style_row(const sql::Row& row) { return read_glow_style(row, "id"); }

Result<ReminderWithStyle> read_reminder_with_style_row(const sql::Row& row) {
    ReminderWithStyle rs;
    // The joined listing row aliases the two ids; a failure in either half fails the whole row.
    VX_TRY(rs.reminder, read_reminder(row, "r_id"));
    VX_TRY(rs.glow_style, read_glow_style(row, "g_id"));
    return rs;
}

// The three columns are read by name, in order, and the first unreadable one fails the row.
Result<DailyStat> read_daily_stat_row(const sql::Row& row) {
    DailyStat d;
    VX_TRY(d.date, row.get_text("date"));
    VX_TRY(d.completed_count, row.get_i64("completed_count"));
    VX_TRY(d.total_time_to_dismiss_ms, row.get_i64("total_time_to_dismiss_ms"));
    return d;
}

}  // namespace vorlix
