/*
 * Reminder commands for the settings page: create, list, update, toggle and delete, plus previews
 * of a stored reminder or of a draft style. Input checks run before any database work, with the
 * byte and character bounds first, then the cron expression, then the label place. Writes that
 * touch both a style and a reminder row run in one transaction, and every write that succeeds
 * sends RemindersChanged to the scheduler only after it is stored. Previews go to the overlay
 * layer through a context built from the runtime, the app and the shared state.
 */
#include "commands/reminders.hpp"

#include <array>
#include <atomic>

#include "json_write.hpp"
#include "overlay/mod.hpp"
#include "scheduler/cron.hpp"
#include "strings.hpp"
#include "time_util.hpp"
#include "utf8.hpp"

namespace vorlix::commands {

namespace {

// The only accepted label places; `validate_name_position` compares them exactly, so case and
// spacing must match.
constexpr std::array<std::string_view, 7> kNamePositions{"off",       "ribbon",    "corner-tl",  "corner-tr",
                                                         "corner-bl", "corner-br", "edge-center"};

// The eleven parameters follow the order `style_params` produces; RETURNING gives the new style
// id, which `read_id` reads from the first column.
constexpr std::string_view kInsertStyle =
    "INSERT INTO glow_styles (edges, size_px, color, opacity, pulse, pulse_period_ms,\n"
    "         completion_effect, fade_in_ms, fade_out_ms, name_position, name_color)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id";
// ?5 fills both timestamps, so a new reminder's created and updated times are equal; new reminders
// always start enabled.
constexpr std::string_view kInsertReminder =
    "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, enabled, created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5) RETURNING id";
// The inner join leaves out any reminder whose style row is missing. The r_id and g_id aliases
// keep the two ids apart for the row reader, and the order is by the stored created_at text,
// oldest first.
constexpr std::string_view kListReminders =
    "SELECT\n"
    "            r.id                AS r_id,\n"
    "            r.name              AS name,\n"
    "            r.cron_expr         AS cron_expr,\n"
    "            r.timeout_seconds   AS timeout_seconds,\n"
    "            r.glow_style_id     AS glow_style_id,\n"
    "            r.enabled           AS enabled,\n"
    "            r.created_at        AS created_at,\n"
    "            r.updated_at        AS updated_at,\n"
    "            g.id                AS g_id,\n"
    "            g.edges             AS edges,\n"
    "            g.size_px           AS size_px,\n"
    "            g.color             AS color,\n"
    "            g.opacity           AS opacity,\n"
    "            g.pulse             AS pulse,\n"
    "            g.pulse_period_ms   AS pulse_period_ms,\n"
    "            g.completion_effect AS completion_effect,\n"
    "            g.fade_in_ms        AS fade_in_ms,\n"
    "            g.fade_out_ms       AS fade_out_ms,\n"
    "            g.name_position     AS name_position,\n"
    "            g.name_color        AS name_color\n"
    "         FROM reminders r\n"
    "         INNER JOIN glow_styles g ON g.id = r.glow_style_id\n"
    "         ORDER BY r.created_at ASC";
// Finds the style row that `update_reminder` rewrites; each reminder has exactly one style id.
constexpr std::string_view kStyleOfReminder = "SELECT glow_style_id FROM reminders WHERE id = ?1";
// ?1 to ?11 come from `style_params`, and ?12 is the style id appended after them.
constexpr std::string_view kUpdateStyle =
    "UPDATE glow_styles SET edges = ?1, size_px = ?2, color = ?3, opacity = ?4,\n"
    "         pulse = ?5, pulse_period_ms = ?6, completion_effect = ?7,\n"
    "         fade_in_ms = ?8, fade_out_ms = ?9, name_position = ?10, name_color = ?11\n"
    "         WHERE id = ?12";
constexpr std::string_view kUpdateReminder =
    "UPDATE reminders SET name = ?1, cron_expr = ?2, timeout_seconds = ?3,\n"
    "         enabled = ?4, updated_at = ?5 WHERE id = ?6";
// Changes only the enabled flag and the update time; name, schedule and style stay as they are.
constexpr std::string_view kToggleReminder = "UPDATE reminders SET enabled = ?1, updated_at = ?2 WHERE id = ?3";
// Deleting the reminder row is the whole delete; the style row is not removed here.
constexpr std::string_view kDeleteReminder = "DELETE FROM reminders WHERE id = ?1";

// Room beyond the last listing's size, for a few more reminders.
constexpr std::size_t kListStartBytes = 16 * 1024;

constexpr std::string_view kDraftPreviewId = "draft";
constexpr std::string_view kDefaultPreviewName = "Preview";

// ?1 to ?11 of the style statements, in column order.
sql::Params style_params(const NewGlowStyle& s) {
    // Edges are stored as JSON array text and the pulse flag as 1 or 0; the optional name colour
    // binds as it is.
    return {sql::bind(edges_json(s.edges)), sql::bind(s.size_px),      sql::bind(s.color),
            sql::bind(s.opacity),           sql::bind(s.pulse ? 1 : 0), sql::bind(s.pulse_period_ms),
            sql::bind(s.completion_effect), sql::bind(s.fade_in_ms),   sql::bind(s.fade_out_ms),
            sql::bind(s.name_position),     sql::bind(s.name_color)};
}

// A text of at most `max` bytes cannot hold more than `max` characters, so only longer texts are
// counted, e.g. with max 1000 an 800-byte name passes at once, and 1200 bytes of two-byte
// characters count as 600 and pass.
std::expected<void, CommandError> check_chars(std::string_view field, std::string_view text, std::size_t max) {
    // Bytes bound the characters from above: most texts need no count.
    if (text.size() <= max) return {};
    return check_limit(field, utf8::length(text), max, "characters");
}

// Stops at the first bound that fails: the edge count first, then each edge, then the colour, the
// effect, the label place and, only when present, the name colour.
std::expected<void, CommandError> check_style_limits(const NewGlowStyle& s) {
    VX_CHECK(check_limit("edges", s.edges.size(), limits::kEdges, "entries"));
    for (const auto& edge : s.edges) VX_CHECK(check_chars("edges", edge, limits::kWordChars));
    VX_CHECK(check_chars("color", s.color, limits::kColorChars));
    VX_CHECK(check_chars("completion_effect", s.completion_effect, limits::kWordChars));
    VX_CHECK(check_chars("name_position", s.name_position, limits::kWordChars));
    if (s.name_color) VX_CHECK(check_chars("name_color", *s.name_color, limits::kColorChars));
    return {};
}

// The checks that run before any database work: the bounds, the schedule, then the label place.
std::expected<void, CommandError> validate_input(std::string_view name, std::string_view cron_expr,
                                                 const NewGlowStyle& style) {
    // The length bounds run before `validate_cron`, so an oversized expression is rejected without
    // being parsed.
    VX_CHECK(check_chars("name", name, limits::kNameChars));
    VX_CHECK(check_chars("cron_expr", cron_expr, limits::kCronChars));
    VX_CHECK(check_style_limits(style));
    VX_CHECK(scheduler::validate_cron(cron_expr));
    return validate_name_position(style.name_position);
}

// The id is taken from the first column of the row that RETURNING or the style lookup yields.
Result<std::int64_t> read_id(const sql::Row& row) { return row.first_i64(); }

// Nothing receives once the scheduler has ended; the change is stored all the same.
void tell_scheduler(const AppState& state) { (void)state.scheduler_tx.send(scheduler::RemindersChanged{}); }

}  // namespace

// An unknown place answers kind "InvalidGlowStyle" with the text it was given, e.g. "invalid
// name_position: middle".
std::expected<void, CommandError> validate_name_position(std::string_view name_position) {
    for (std::string_view known : kNamePositions)
        if (name_position == known) return {};
    return std::unexpected(CommandError{"InvalidGlowStyle", fmt::format("invalid name_position: {}", name_position)});
}

// Writes each edge as an escaped JSON string inside one array, e.g. top and left become
// ["top","left"]; no edges give [].
std::string edges_json(const std::vector<std::string>& edges) {
    std::string out;
    json::write_array(out, edges, [](std::string& o, const std::string& edge) { json::write_string(o, edge); });
    return out;
}

// Makes an unstored style for previews: id 0, with the same edge and pulse conversions as
// `style_params`, so a draft looks like a stored one.
GlowStyle draft_glow_style(const NewGlowStyle& s) {
    return GlowStyle{0,
                     edges_json(s.edges),
                     s.size_px,
                     s.color,
                     s.opacity,
                     s.pulse ? 1 : 0,
                     s.pulse_period_ms,
                     s.completion_effect,
                     s.fade_in_ms,
                     s.fade_out_ms,
                     s.name_position,
                     s.name_color};
}

// A missing name, or one that is only Unicode space, shows as "Preview"; any other name shows
// without its leading and trailing space.
std::string preview_display_name(const std::optional<std::string>& name) {
    if (!name) return std::string(kDefaultPreviewName);
    // The text came through JSON, so it is valid UTF-8.
    const std::string_view trimmed = trim_unicode_space(*name);
    if (trimmed.empty()) return std::string(kDefaultPreviewName);
    return std::string(trimmed);
}

// Nothing is written when validation fails; the style row is inserted first because the reminder
// row needs its id.
CommandResult create_reminder(const AppState& state, const NewReminder& input) {
    VX_CHECK(validate_input(input.name, input.cron_expr, input.glow_style));

    VX_TRY(auto conn, state.db.acquire());
    VX_TRY(auto tx, sql::Transaction::begin(*conn));

    VX_TRY(const auto style_id, conn->fetch_one<std::int64_t>(kInsertStyle, style_params(input.glow_style), read_id));
    const std::string now = now_rfc3339();
    VX_TRY(const auto reminder_id,
           conn->fetch_one<std::int64_t>(kInsertReminder,
                                         {sql::bind(input.name), sql::bind(input.cron_expr),
                                          sql::bind(input.timeout_seconds), sql::bind(style_id), sql::bind(now)},
                                         read_id));
    // The scheduler is told only after a successful commit, so it never reloads before the rows
    // exist; a failed commit returns before telling it.
    VX_CHECK(tx.commit());

    tell_scheduler(state);
    return to_json(CreatedId{reminder_id});
}

CommandResult list_reminders(const AppState& state) {
    VX_TRY(auto conn, state.db.acquire());
    // Each row is written as it is read: a thousand reminders never sit in memory twice.
    std::string out = "[";
    // Growing a listing step by step costs more than the query: start from the last one's size.
    static std::atomic<std::size_t> last_size{kListStartBytes};
    // Reserves the previous listing's size plus 16 KiB, e.g. 32 KiB on the first call and 66,384
    // bytes after a 50,000-byte listing.
    out.reserve(last_size.load(std::memory_order_relaxed) + kListStartBytes);
    VX_CHECK(conn->for_each(kListReminders, {}, [&out](const sql::Row& row) -> Result<void> {
        VX_TRY(const auto item, read_reminder_with_style_row(row));
        // A size above 1 means the buffer already holds an item after "[", so the comma goes
        // before every item but the first.
        if (out.size() > 1) out.push_back(',');
        write_json(out, item);
        return {};
    }));
    out.push_back(']');
    // Relaxed order is enough because the value only sizes the next reservation. A row that fails
    // to read ends the listing with that error before this store.
    last_size.store(out.size(), std::memory_order_relaxed);
    return out;
}

// Validation and the style id lookup both come before the transaction, so invalid input or an
// unknown id leaves every row unchanged.
CommandResult update_reminder(const AppState& state, const UpdateReminder& input) {
    VX_CHECK(validate_input(input.name, input.cron_expr, input.glow_style));

    VX_TRY(auto conn, state.db.acquire());
    // Looked up before the transaction: an unknown id writes nothing at all.
    VX_TRY(const auto style_id, conn->fetch_one<std::int64_t>(kStyleOfReminder, {sql::bind(input.id)}, read_id));

    VX_TRY(auto tx, sql::Transaction::begin(*conn));
    auto params = style_params(input.glow_style);
    // The style id becomes ?12 of kUpdateStyle.
    params.push_back(sql::bind(style_id));
    VX_CHECK(conn->execute(kUpdateStyle, params));
    const std::string now = now_rfc3339();
    // Both rows get one update time, the same `now` string.
    VX_CHECK(conn->execute(kUpdateReminder, {sql::bind(input.name), sql::bind(input.cron_expr),
                                             sql::bind(input.timeout_seconds), sql::bind(input.enabled ? 1 : 0),
                                             sql::bind(now), sql::bind(input.id)}));
    // Both updates are committed together, and the scheduler is told only after the commit.
    VX_CHECK(tx.commit());

    tell_scheduler(state);
    return std::string(kNullResult);
}

// One statement on the pool, with no transaction and no input check; the scheduler is told after
// any successful execute.
CommandResult toggle_reminder(const AppState& state, std::int64_t id, bool enabled) {
    const std::string now = now_rfc3339();
    VX_CHECK(state.db.execute(kToggleReminder, {sql::bind(enabled ? 1 : 0), sql::bind(now), sql::bind(id)}));
    tell_scheduler(state);
    return std::string(kNullResult);
}

// A single delete on the pool; the scheduler is told once it succeeds.
CommandResult delete_reminder(const AppState& state, std::int64_t id) {
    // The firings go with the reminder; its style row stays.
    VX_CHECK(state.db.execute(kDeleteReminder, {sql::bind(id)}));
    tell_scheduler(state);
    return std::string(kNullResult);
}

// The preview id is the reminder id as decimal text, e.g. 7 becomes "7", so it is kept apart from
// the draft preview id "draft".
CommandResult preview_reminder(runtime::Runtime& rt, shell::App& app, const AppState& state, std::int64_t id) {
    VX_TRY(auto loaded, overlay::load_reminder_with_style(state.db, id));
    // A switched-off reminder is previewed all the same.
    VX_CHECK(overlay::spawn_preview(overlay::context_of(rt, app, state), std::move(loaded.glow_style),
                                    loaded.reminder.name, fmt::format("{}", id)));
    return std::string(kNullResult);
}

// The draft gets the same bounds and label check as stored styles but no schedule check; the name
// is checked only when one is given.
CommandResult preview_glow_style(runtime::Runtime& rt, shell::App& app, const AppState& state,
                                 const NewGlowStyle& style, const std::optional<std::string>& name) {
    if (name) VX_CHECK(check_chars("name", *name, limits::kNameChars));
    VX_CHECK(check_style_limits(style));
    VX_CHECK(validate_name_position(style.name_position));
    VX_CHECK(overlay::spawn_preview(overlay::context_of(rt, app, state), draft_glow_style(style),
                                    preview_display_name(name), kDraftPreviewId));
    return std::string(kNullResult);
}

// Always answers null once the overlay layer has been asked to stop the preview.
CommandResult stop_preview(runtime::Runtime& rt, shell::App& app, const AppState& state) {
    overlay::stop_preview(overlay::context_of(rt, app, state));
    return std::string(kNullResult);
}

// The strings listed for each command are the argument names the call carries; only the preview
// commands capture `rt` and `app`, which must outlive the dispatcher.
void register_reminder_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app) {
    dispatcher.add<NewReminder>("create_reminder", Runs::Task, {"new"},
                                [](const CommandContext& ctx, NewReminder input) {
                                    return with_state(ctx, [&](const AppState& s) { return create_reminder(s, input); });
                                });
    dispatcher.add<>("list_reminders", Runs::Task, {}, [](const CommandContext& ctx) {
        return with_state(ctx, [](const AppState& s) { return list_reminders(s); });
    });
    dispatcher.add<UpdateReminder>("update_reminder", Runs::Task, {"update"},
                                   [](const CommandContext& ctx, UpdateReminder input) {
                                       return with_state(ctx,
                                                         [&](const AppState& s) { return update_reminder(s, input); });
                                   });
    dispatcher.add<std::int64_t, bool>("toggle_reminder", Runs::Task, {"id", "enabled"},
                                       [](const CommandContext& ctx, std::int64_t id, bool enabled) {
                                           return with_state(ctx, [&](const AppState& s) {
                                               return toggle_reminder(s, id, enabled);
                                           });
                                       });
    dispatcher.add<std::int64_t>("delete_reminder", Runs::Task, {"id"}, [](const CommandContext& ctx, std::int64_t id) {
        return with_state(ctx, [&](const AppState& s) { return delete_reminder(s, id); });
    });
    dispatcher.add<std::int64_t>("preview_reminder", Runs::Task, {"id"},
                                 [&rt, &app](const CommandContext& ctx, std::int64_t id) {
                                     return with_state(ctx, [&](const AppState& s) {
                                         return preview_reminder(rt, app, s, id);
                                     });
                                 });
    dispatcher.add<NewGlowStyle, std::optional<std::string>>(
        "preview_glow_style", Runs::Task, {"style", "name"},
        [&rt, &app](const CommandContext& ctx, NewGlowStyle style, std::optional<std::string> name) {
            return with_state(ctx, [&](const AppState& s) { return preview_glow_style(rt, app, s, style, name); });
        });
    dispatcher.add<>("stop_preview", Runs::Task, {}, [&rt, &app](const CommandContext& ctx) {
        return with_state(ctx, [&](const AppState& s) { return stop_preview(rt, app, s); });
    });
}

}  // namespace vorlix::commands
