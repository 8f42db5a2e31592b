// The settings and statistics commands through the real dispatcher, on a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/settings.hpp"
#include "commands/stats.hpp"
#include "fake_shell.hpp"
#include "support.hpp"
#include "time_util.hpp"

namespace vorlix {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::kNull;

// Builds an AppState around the test database and puts it in the slot, then registers both command
// sets; the settings commands get the FakeShell, which records the theme changes they pass on.
class StoreCommands : public ::testing::Test {
protected:
    StoreCommands() {
        slot.set(std::make_shared<const AppState>(AppState{pool, overlay::OverlayState::create(),
                                                           scheduler::signal_channel().first,
                                                           std::make_shared<overlay::RecentDismissals>()}));
        commands::register_settings_commands(dispatcher, shell);
        commands::register_stats_commands(dispatcher);
    }
    // Routes through the real dispatcher; the Answer holds whether the call resolved and its JSON
    // text.
    Answer call(std::string name, json args = json::object()) {
        return testing::call_command(dispatcher, std::move(name), std::move(args));
    }
    std::string get(std::string key) { return call("get_setting", {{"key", std::move(key)}}).json; }
    void set(std::string key, json value) {
        // A successful write resolves with JSON null.
        EXPECT_EQ(call("set_setting", {{"key", std::move(key)}, {"value", std::move(value)}}), kNull);
    }
    // Reads the settings table directly, past the commands, to see the exact stored text; a failed
    // query and a missing row both give nullopt.
    std::optional<std::string> stored_text(const std::string& key) {
        auto conn = pool.acquire();
        auto text = (*conn)->fetch_optional<std::string>("SELECT value FROM settings WHERE key = ?1", {sql::bind(key)},
                                                         [](const sql::Row& r) { return r.get_text("value"); });
        return text ? *text : std::nullopt;
    }
    // Inserts one stats_daily row straight into the table.
    void day(std::string date, int count, int ms) {
        ASSERT_TRUE(pool.execute("INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms) "
                                 "VALUES (?1, ?2, ?3)",
                                 {sql::bind(date), sql::bind(count), sql::bind(ms)}));
    }

    testing::TempDir dir;
    // Declared after dir so the database path exists when the pool opens; dispatcher comes after
    // rt and slot, which it is built from.
    sql::Pool pool = testing::open_db(dir.path());
    runtime::Runtime rt;
    testing::FakeShell shell;
    AppStateSlot slot;
    Dispatcher dispatcher{rt, slot};
};

TEST_F(StoreCommands, FreshDatabaseHoldsTheSeededSettings) {
    // A new database holds three seeded keys, listed sorted by key as pairs of key and parsed
    // value.
    EXPECT_EQ(call("get_all_settings"),
              (Answer{true, R"([["autostart",false],["global_shortcut_dismiss","CommandOrControl+Shift+D"],)"
                            R"(["undo_grace_seconds",10]])"}));
    EXPECT_EQ(get("undo_grace_seconds"), "10");  // a number, not the text "10"
    // A key with no row reads as JSON null.
    EXPECT_EQ(get("monitor_mode"), "null");
}

TEST_F(StoreCommands, ValuesAreStoredAsCompactJsonAndReadBack) {
    const struct {
        std::string key;
        json value;
        std::string stored;
    } cases[] = {
        {"monitor_mode", "extend", R"("extend")"},
        {"theme", nullptr, "null"},
        {"", 1.5, "1.5"},
        {"Theme", json::array({1, "two", false}), R"([1,"two",false])"},
        {"nested", json::parse(R"({ "b": 1, "a": { "d": [], "c": "x" } })"), R"({"a":{"c":"x","d":[]},"b":1})"},
        {"text", "quote \" and \\ and ünïcode", R"("quote \" and \\ and ünïcode")"},
    };
    // Each value is written, then checked both as raw stored text and as what get_setting returns;
    // object keys come back sorted and whitespace is dropped, as the nested case shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        set(c.key, c.value);
        EXPECT_EQ(stored_text(c.key), c.stored);
        EXPECT_EQ(get(c.key), c.stored);
    }
    // Case matters in keys: "theme" and "Theme" are two rows.
    EXPECT_EQ(get("theme"), "null");
    set("monitor_mode", "mirror");  // the second write replaces the text
    EXPECT_EQ(get("monitor_mode"), R"("mirror")");
    const json all = json::parse(call("get_all_settings").json);
    // 3 seeded keys plus 6 distinct written keys make 9; the second monitor_mode write replaced
    // its row instead of adding one.
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0], (json{"", 1.5}));  // byte order: the empty key, then upper case first
    EXPECT_EQ(all[1], (json{"Theme", {1, "two", false}}));
}

TEST_F(StoreCommands, RowsThatAreNotJsonReadAsNullAndAreLeftOut) {
    ASSERT_TRUE(pool.execute("INSERT INTO settings (key, value) VALUES ('monitor_mode', 'extend'), ('empty', ''), "
                             "('spaced', '  [ 1 , 2 ]  '), ('trailing', '1 2')"));
    EXPECT_EQ(get("monitor_mode"), "null");
    EXPECT_EQ(get("empty"), "null");
    EXPECT_EQ(get("trailing"), "null");
    // Surrounding whitespace is still valid JSON, so it parses and comes back compact.
    EXPECT_EQ(get("spaced"), "[1,2]");
    // get_all_settings leaves out every row that failed to parse rather than listing it as null.
    EXPECT_EQ(call("get_all_settings").json,
              R"([["autostart",false],["global_shortcut_dismiss","CommandOrControl+Shift+D"],)"
              R"(["spaced",[1,2]],["undo_grace_seconds",10]])");
    set("monitor_mode", "extend");
    EXPECT_EQ(get("monitor_mode"), R"("extend")");
}

// Rows another tool wrote: bytes that are not UTF-8 read as U+FFFD, a value nested deeper than
// any the program writes reads as no value; every other row still comes.
TEST_F(StoreCommands, DamagedRowsCostOnlyThemselves) {
    // 100000 nested arrays in one value.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ASSERT_TRUE(pool.execute("INSERT INTO settings (key, value) VALUES (CAST(X'6BFF' AS TEXT), '1'), "
                             "('theme', CAST(X'22FF6422' AS TEXT)), ('deep', ?1)",
                             {sql::bind(deep)}));
    day("2026-12-0\xFF", 1, 10);
    day("2026-12-02", 2, 20);
    EXPECT_EQ(get("theme"), "\"\xEF\xBF\xBD" "d\"");
    EXPECT_EQ(get("deep"), "null");
    const Answer all = call("get_all_settings");
    ASSERT_TRUE(all.resolved);
    EXPECT_EQ(all.json, R"([["autostart",false],["global_shortcut_dismiss","CommandOrControl+Shift+D"],)"
                        "[\"k\xEF\xBF\xBD\",1],[\"theme\",\"\xEF\xBF\xBD" R"(d"],["undo_grace_seconds",10]])");
    const json history = json::parse(call("get_stats_history", {{"days", 7}}).json);
    // Both stats rows come back, so the damaged date does not hide the valid one.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["date"], "2026-12-0\xEF\xBF\xBD");  // its stored bytes sort after the digits
}

// What one call may store: a key of 128 bytes and a value of 64 KiB of JSON text, no more.
TEST_F(StoreCommands, KeysAndValuesPastTheirBoundsAreRefusedAndNothingIsStored) {
    set(std::string(128, 'k'), "v");
    set("big", std::string(65536 - 2, 'x'));  // with its quotation marks, 65,536 bytes
    // Sizes count the dumped JSON text: 65535 characters plus 2 quotes make 65537, and two
    // 40000-character strings plus 4 quotes, 2 brackets and a comma make 80007.
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {{{"key", std::string(129, 'k')}, {"value", 1}}, "`key` holds 129 bytes, more than the 128 allowed"},
        {{{"key", "big2"}, {"value", std::string(65536 - 1, 'x')}},
         "`value` holds 65537 bytes of JSON text, more than the 65536 allowed"},
        {{{"key", "many"}, {"value", json::array({std::string(40000, 'a'), std::string(40000, 'b')})}},
         "`value` holds 80007 bytes of JSON text, more than the 65536 allowed"},
    };
    for (const auto& c : cases) {
        const Answer a = call("set_setting", c.args);
        EXPECT_FALSE(a.resolved) << c.message;
        EXPECT_EQ(a.json, json({{"kind", "error"}, {"message", c.message}}).dump()) << c.message;
    }
    // 3 seeded keys plus the two writes at exactly the limits make 5; no refused call stored
    // anything.
    EXPECT_EQ(json::parse(call("get_all_settings").json).size(), 5u);
}

TEST_F(StoreCommands, BadArgumentsNeverReachTheStore) {
    // Missing fields, a non-string or null key, and a days value that is text or fractional.
    const std::pair<std::string, json> cases[] = {
        {"get_setting", json::object()},
        {"get_setting", {{"key", 5}}},
        {"set_setting", {{"key", "theme"}}},
        {"set_setting", {{"value", "dark"}}},
        {"set_setting", {{"key", nullptr}, {"value", "dark"}}},
        {"get_stats_history", json::object()},
        {"get_stats_history", {{"days", "14"}}},
        {"get_stats_history", {{"days", 2.5}}},
    };
    for (const auto& [command, args] : cases) {
        const Answer a = call(command, args);
        EXPECT_FALSE(a.resolved) << command << " " << args.dump();
        EXPECT_THAT(a.json, ::testing::HasSubstr("invalid args")) << command;
    }
    // Only the 3 seeded rows remain, so no refused call wrote.
    EXPECT_EQ(json::parse(call("get_all_settings").json).size(), 3u);
}

// dark_themes gets one entry per theme passed to the shell, true for dark; only the key theme
// holding exactly the string dark or light is passed on, matched case-sensitively on key and
// value.
TEST_F(StoreCommands, TheShellFollowsAStoredLightOrDarkThemeAndNothingElse) {
    const struct {
        std::string key;
        json value;
        std::vector<bool> followed;
    } cases[] = {
        {"theme", "dark", {true}},
        {"theme", "light", {false}},
        {"theme", "Dark", {}},
        {"theme", true, {}},
        {"theme", nullptr, {}},
        {"theme", json::array({"dark"}), {}},
        {"Theme", "dark", {}},
        {"monitor_mode", "dark", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value.dump());
        shell.dark_themes.clear();
        set(c.key, c.value);
        EXPECT_EQ(shell.dark_themes, c.followed);
    }
    // A call the store refuses changes nothing.
    shell.dark_themes.clear();
    EXPECT_FALSE(call("set_setting", {{"key", "theme"}}).resolved);
    EXPECT_TRUE(shell.dark_themes.empty());
}

TEST_F(StoreCommands, StartUpFollowsTheThemeStoredThen) {
    const struct {
        std::optional<std::string> stored;
        std::vector<bool> followed;
    } cases[] = {
        {std::nullopt, {}},
        {R"("dark")", {true}},
        {R"( "light" )", {false}},
        {"dark", {}},  // not JSON
        {R"("sepia")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        // Clearing the row first keeps one case's theme from leaking into the next.
        ASSERT_TRUE(pool.execute("DELETE FROM settings WHERE key = 'theme'"));
        if (c.stored) {
            ASSERT_TRUE(pool.execute("INSERT INTO settings (key, value) VALUES ('theme', ?1)", {sql::bind(*c.stored)}));
        }
        shell.dark_themes.clear();
        // Reads the stored text at start-up: padded JSON is accepted, while a bare word that is
        // not JSON and an unknown theme name are ignored.
        commands::follow_stored_theme(shell, *slot.get());
        EXPECT_EQ(shell.dark_themes, c.followed);
    }
}

TEST_F(StoreCommands, SummaryAveragesWithoutDividingByZero) {
    EXPECT_EQ(call("get_stats_summary"),
              (Answer{true, R"({"total_completed":0,"avg_time_to_dismiss_ms":0.0,"today_completed":0})"}));
    EXPECT_EQ(call("get_stats_history", {{"days", 14}}), (Answer{true, "[]"}));

    const auto today = std::chrono::system_clock::now();
    day(utc_date(today - std::chrono::days(1)), 3, 600);
    day("2020-02-29", 1, 200);
    // Yesterday's many dismissals do not count for today.
    EXPECT_EQ(call("get_stats_summary").json, R"({"total_completed":4,"avg_time_to_dismiss_ms":200.0,"today_completed":0})");
    day(utc_date(today), 2, 100);
    EXPECT_EQ(json::parse(call("get_stats_summary").json)["today_completed"], 2);
}

TEST_F(StoreCommands, HistoryGivesTheLatestRowsNewestFirstWithinOneToA365Days) {
    // 400 rows three days apart, so the dates are not consecutive; row i holds i + 1 completions
    // and 10 * i ms.
    for (int i = 0; i < 400; ++i) {
        const auto date = std::chrono::sys_days(std::chrono::year(2020) / 1 / 1) + std::chrono::days(3 * i);
        day(utc_date(date), i + 1, 10 * i);
    }
    const struct {
        std::int64_t days;
        std::size_t rows;
    } cases[] = {{-7, 1}, {0, 1}, {1, 1}, {2, 2}, {365, 365}, {1000, 365}};
    for (const auto& c : cases) {
        const json rows = json::parse(call("get_stats_history", {{"days", c.days}}).json);
        EXPECT_EQ(rows.size(), c.rows) << c.days;
    }
    // Non-consecutive days: the two most recent rows, whatever lies between them.
    const json two = json::parse(call("get_stats_history", {{"days", 2}}).json);
    const auto last = std::chrono::sys_days(std::chrono::year(2020) / 1 / 1) + std::chrono::days(3 * 399);
    // The newest row is i = 399: 400 completions and 3990 ms.
    EXPECT_EQ(two[0], (json{{"date", utc_date(last)}, {"completed_count", 400}, {"total_time_to_dismiss_ms", 3990}}));
    EXPECT_EQ(two[1]["date"], utc_date(last - std::chrono::days(3)));
}

}  // namespace
}  // namespace vorlix
