/*
 * Reads and writes settings as key and JSON-text rows through the settings store, and turns each
 * stored text back into compact JSON on the way out. A read leaves out any stored text that does
 * not parse: a single read answers null, and the full list skips that row. Before a write, the key
 * and the encoded value are each checked against their byte limits. The registered `set_setting`
 * command also passes a stored theme value on to the shell, but only after the write has
 * succeeded.
 */
#include "commands/settings.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "input_records.hpp"
#include "json_read.hpp"
#include "json_write.hpp"
#include "settings_store.hpp"

namespace vorlix::commands {

namespace {

// Compact, members in key order (the parsed object keeps them sorted). A stored text that is
// not JSON, or nested too deep to write back (another tool may have stored it), gives
// nothing; that is no failure.
std::optional<std::string> normalised(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    // An indent of -1 gives compact text with no line breaks. The replace handler writes U+FFFD
    // for any invalid UTF-8 in a string instead of throwing.
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandResult get_setting(const AppState& state, const std::string& key) {
    VX_TRY(const auto text, settings::read_text(state.db, key));
    if (!text) return std::string(kNullResult);
    // A row whose text does not parse answers null too, so the caller cannot tell it apart from a
    // missing row.
    return normalised(*text).value_or(std::string(kNullResult));
}

CommandResult set_setting(const AppState& state, const std::string& key, const nlohmann::json& value) {
    // The key is checked first, so an oversized key is refused before the value is encoded.
    VX_CHECK(check_limit("key", key.size(), limits::kSettingKeyBytes, "bytes"));
    const std::string text = settings::encode(value);
    // The limit applies to the encoded text, which is what is stored, not to the JSON value passed
    // in.
    VX_CHECK(check_limit("value", text.size(), limits::kSettingValueBytes, "bytes of JSON text"));
    VX_CHECK(settings::write_text(state.db, key, text));
    return std::string(kNullResult);
}

void follow_theme(shell::App& app, const nlohmann::json& value) {
    // The comparison holds only for a JSON string that is equal to the word. A number, an object
    // or any other text matches neither branch.
    if (value == "dark") app.set_dark_theme(true);
    else if (value == "light") app.set_dark_theme(false);
}

void follow_stored_theme(shell::App& app, const AppState& state) {
    // An absent value or a failed read gives nothing, so the windows keep their current theme.
    if (auto stored = settings::read_string(state.db, settings::kTheme)) follow_theme(app, *stored);
}

CommandResult get_all_settings(const AppState& state) {
    using Pair = settings::Entry;
    VX_TRY(auto rows, settings::read_all_text(state.db));

    std::vector<Pair> kept;
    // The kept rows stay in the order `read_all_text` returns them.
    for (auto& [key, text] : rows)
        if (auto value = normalised(text)) kept.emplace_back(std::move(key), std::move(*value));
    std::string out;
    // Each row is written as a two-item array. The key is escaped as a JSON string, while the
    // value is appended raw because it is already JSON text: key theme with text "dark" gives
    // ["theme","dark"].
    json::write_array(out, kept, [](std::string& o, const Pair& pair) {
        o.push_back('[');
        json::write_string(o, pair.first);
        o.push_back(',');
        o += pair.second;
        o.push_back(']');
    });
    return out;
}

void register_settings_commands(Dispatcher& dispatcher, shell::App& app) {
    dispatcher.add<std::string>("get_setting", Runs::Task, {"key"}, [](const CommandContext& ctx, std::string key) {
        return with_state(ctx, [&](const AppState& s) { return get_setting(s, key); });
    });
    dispatcher.add<std::string, nlohmann::json>(
        "set_setting", Runs::Task, {"key", "value"},
        [&app](const CommandContext& ctx, std::string key, nlohmann::json value) {
            return with_state(ctx, [&](const AppState& s) {
                auto stored = set_setting(s, key, value);
                // A refused or failed write leaves the shell's windows untouched. Any key other
                // than the theme never reaches the shell.
                if (stored && key == settings::kTheme) follow_theme(app, value);
                return stored;
            });
        });
    dispatcher.add<>("get_all_settings", Runs::Task, {}, [](const CommandContext& ctx) {
        return with_state(ctx, [](const AppState& s) { return get_all_settings(s); });
    });
}

}  // namespace vorlix::commands
