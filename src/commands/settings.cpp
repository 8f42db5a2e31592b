#include "commands/settings.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "input_records.hpp"
#include "json_read.hpp"
#include "json_write.hpp"

namespace vorlix::commands {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Compact, members in key order (the parsed object keeps them sorted). A stored text that is
// not JSON, or nested too deep to write back (another tool may have stored it), gives
// nothing; that is no failure.
std::optional<std::string> normalised(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandResult get_setting(const AppState& state, const std::string& key) {
    auto conn = state.db.acquire();
    if (!conn) return db_failure(std::move(conn).error());
    auto text = (*conn)->fetch_optional<std::string>("SELECT value FROM settings WHERE key = ?1", {sql::bind(key)},
                                                     [](const sql::Row& row) { return row.get_text("value"); });
    if (!text) return db_failure(std::move(text).error());
    if (!*text) return std::string(kNullResult);
    return normalised(**text).value_or(std::string(kNullResult));
}

CommandResult set_setting(const AppState& state, const std::string& key, const nlohmann::json& value) {
    if (auto within = check_limit("key", key.size(), limits::kSettingKeyBytes, "bytes"); !within)
        return std::unexpected(within.error());
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto within = check_limit("value", text.size(), limits::kSettingValueBytes, "bytes of JSON text"); !within)
        return std::unexpected(within.error());
    if (auto done = state.db.execute(kUpsert, {sql::bind(key), sql::bind(text)}); !done)
        return db_failure(std::move(done).error());
    return std::string(kNullResult);
}

CommandResult get_all_settings(const AppState& state) {
    auto conn = state.db.acquire();
    if (!conn) return db_failure(std::move(conn).error());
    using Pair = std::pair<std::string, std::string>;
    auto rows = (*conn)->fetch_all<Pair>("SELECT key, value FROM settings ORDER BY key", {},
                                         [](const sql::Row& row) -> Result<Pair> {
                                             VX_TRY(auto key, row.get_text("key"));
                                             VX_TRY(auto value, row.get_text("value"));
                                             return Pair{std::move(key), std::move(value)};
                                         });
    if (!rows) return db_failure(std::move(rows).error());

    std::vector<Pair> kept;
    for (auto& [key, text] : *rows)
        if (auto value = normalised(text)) kept.emplace_back(std::move(key), std::move(*value));
    std::string out;
    json::write_array(out, kept, [](std::string& o, const Pair& pair) {
        o.push_back('[');
        json::write_string(o, pair.first);
        o.push_back(',');
        o += pair.second;
        o.push_back(']');
    });
    return out;
}

void register_settings_commands(Dispatcher& dispatcher) {
    dispatcher.add<std::string>("get_setting", Runs::Task, {"key"}, [](const CommandContext& ctx, std::string key) {
        return with_state(ctx, [&](const AppState& s) { return get_setting(s, key); });
    });
    dispatcher.add<std::string, nlohmann::json>(
        "set_setting", Runs::Task, {"key", "value"}, [](const CommandContext& ctx, std::string key, nlohmann::json value) {
            return with_state(ctx, [&](const AppState& s) { return set_setting(s, key, value); });
        });
    dispatcher.add<>("get_all_settings", Runs::Task, {}, [](const CommandContext& ctx) {
        return with_state(ctx, [](const AppState& s) { return get_all_settings(s); });
    });
}

}  // namespace vorlix::commands
