/*
 * Reads and writes the settings table, acquiring a pooled connection for each call. Values are
 * kept as JSON text: read_text hands back the stored text as is, and decode_string and read_string
 * unwrap it when it holds one JSON string. Writes upsert by key, so a later write replaces an
 * earlier one, and remove deletes the row. A failed acquire or query becomes the returned error,
 * except in read_string, which treats it as unset.
 */
#include "settings_store.hpp"

#include "json_read.hpp"

namespace vorlix::settings {

namespace {

// The key is bound as ?1; fetch_optional turns "no row" into an empty value rather than an error.
constexpr std::string_view kSelect = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kSelectAll = "SELECT key, value FROM settings ORDER BY key";
// The registration's own statement names its key inline.
constexpr std::string_view kSelectDismissShortcut = "SELECT value FROM settings WHERE key = 'global_shortcut_dismiss'";
// The conflict clause turns a second write of a key into a replacement of its value, where a plain
// insert would fail on the existing key.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?1";

Result<std::string> value_column(const sql::Row& row) { return row.get_text("value"); }

}  // namespace

Result<std::optional<std::string>> read_text(const sql::Pool& pool, std::string_view key) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_optional<std::string>(kSelect, {sql::bind(key)}, value_column);
}

Result<std::vector<Entry>> read_all_text(const sql::Pool& pool) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_all<Entry>(kSelectAll, {}, [](const sql::Row& row) -> Result<Entry> {
        VX_TRY(auto key, row.get_text("key"));
        VX_TRY(auto value, row.get_text("value"));
        return Entry{std::move(key), std::move(value)};
    });
}

Result<std::optional<std::string>> read_dismiss_shortcut_text(const sql::Pool& pool) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_optional<std::string>(kSelectDismissShortcut, {}, value_column);
}

// For example the text "\"indefinite\"" gives indefinite, while "42", "null" or text that does not
// parse give nothing; the string is moved out of the parsed value, not copied.
std::optional<std::string> decode_string(const std::string& text) {
    auto value = json::parse(text);
    if (!value || !value->is_string()) return std::nullopt;
    return std::move(value->get_ref<std::string&>());
}

// Both a failed read and a missing row end here as nothing, so callers cannot tell them apart.
std::optional<std::string> read_string(const sql::Pool& pool, std::string_view key) {
    auto text = read_text(pool, key);
    if (!text || !*text) return std::nullopt;
    return decode_string(**text);
}

// An indent of -1 writes everything on one line, and ensure_ascii false keeps non-ASCII characters
// as UTF-8 instead of escapes.
std::string encode(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_text(const sql::Pool& pool, std::string_view key, std::string_view text) {
    VX_CHECK(pool.execute(kUpsert, {sql::bind(key), sql::bind(text)}));
    return {};
}

Result<void> write(const sql::Pool& pool, std::string_view key, const nlohmann::json& value) {
    return write_text(pool, key, encode(value));
}

Result<void> remove(const sql::Pool& pool, std::string_view key) {
    VX_CHECK(pool.execute(kDelete, {sql::bind(key)}));
    return {};
}

}  // namespace vorlix::settings
