// The reminder, glow style and preview commands through the real dispatcher's JSON entry,
// against a real database in a temp dir; previews go to a recording shell (the gui suite
// shows them on real windows).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/glow_styles.hpp"
#include "commands/reminders.hpp"
#include "fake_shell.hpp"
#include "overlay/mod.hpp"
#include "scheduler/signal.hpp"
#include "support.hpp"
#include "time_util.hpp"

namespace vorlix {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::kNull;

// One 1920x1080 screen at the origin, scale 1.0, whose work area is the whole screen. The fixture
// gives it to the fake shell both as the primary monitor and as the full list, so previews and
// firings have this one screen to build windows on.
const shell::Monitor kMonitor{"DP-1", 1920, 1080, 0, 0, shell::WorkArea{0, 0, 1920, 1080}, 1.0};

// "2026-12-16T14:03:07+00:00", with a fraction of 3, 6 or 9 digits only when there is one.
bool is_stamp(const std::string& text) {
    // Length 25 is the stamp without a fraction: 10 date characters, 'T', 8 time characters and
    // the 6-character "+00:00". parse_rfc3339 must accept the text as well, and the shape checks
    // then pin the separator and the UTC offset.
    if (!parse_rfc3339(text) || text.size() < 25 || text[10] != 'T' || !text.ends_with("+00:00")) return false;
    // Everything past those 25 characters is the dot plus the fraction. For example,
    // "2026-12-16T14:03:07.123+00:00" has 29 characters, so the fraction here is 4.
    const std::size_t fraction = text.size() - 25;
    if (fraction == 0) return true;
    // 4, 7 and 10 are a dot plus 3, 6 or 9 digits, and the dot must sit right after the seconds. A
    // 1-, 2- or 5-digit fraction is refused.
    return text[19] == '.' && (fraction == 4 || fraction == 7 || fraction == 10);
}

// A complete glow style in the JSON shape the commands take. Only the edges are a parameter; tests
// change other fields by key after building it.
json style_input(std::vector<std::string> edges = {"top", "left"}) {
    return {{"edges", edges},        {"size_px", 120},          {"color", "#FF7A1A"},
            {"opacity", 0.8},        {"pulse", true},           {"pulse_period_ms", 1800},
            {"completion_effect", "sparkle"}, {"fade_in_ms", 300}, {"fade_out_ms", 400},
            {"name_position", "ribbon"}, {"name_color", "#FFFFFF"}};
}

// A new reminder carrying style_input(). The refusal cases below use the six-field "0 0 7 * * *"
// against this default to show that cron text is refused.
json reminder_input(std::string name = "Stretch", std::string cron = "30 7 * * *") {
    return {{"name", name}, {"cron_expr", cron}, {"timeout_seconds", 90}, {"glow_style", style_input()}};
}

// gtest builds a fresh fixture for each TEST_F, so every test gets its own temp directory,
// database, runtime, fake shell and dispatcher.
class ReminderCommands : public ::testing::Test {
protected:
    ReminderCommands() {
        // Both monitor answers are set before any command is registered, so every command that
        // asks the shell for screens sees kMonitor.
        app.primary_answer = std::optional<shell::Monitor>{kMonitor};
        app.all = std::vector<shell::Monitor>{kMonitor};
        // The sender goes into AppState for the commands to use. The receiver stays with the test,
        // so signals_sent can count what reached the scheduler side.
        auto [tx, rx] = scheduler::signal_channel();
        signals.emplace(std::move(rx));
        // The test keeps its own pointer to this state, so it can read the overlay's preview
        // record directly after preview commands run.
        state = std::make_shared<const AppState>(AppState{pool, overlay::OverlayState::create(), std::move(tx),
                                                          std::make_shared<overlay::RecentDismissals>()});
        // The dispatcher was given this same slot when it was constructed, so commands it runs
        // find this AppState there.
        app.state_slot().set(state);
        // Reminder commands also take the runtime and the shell, which previews build windows
        // through. Glow style commands need only the dispatcher.
        commands::register_reminder_commands(dispatcher, rt, app);
        commands::register_glow_style_commands(dispatcher);
    }

    // Sends one command through the dispatcher's JSON entry. The Answer says whether it resolved
    // and holds the JSON text of the result or of the error.
    Answer call(std::string name, json args = json::object()) {
        return testing::call_command(dispatcher, std::move(name), std::move(args));
    }
    // On a refusal this records a non-fatal failure showing the answer and returns null JSON. The
    // test goes on, and its later checks then compare against null.
    json ok(std::string name, json args = json::object()) {
        const Answer a = call(std::move(name), std::move(args));
        EXPECT_TRUE(a.resolved) << a;
        return a.resolved ? json::parse(a.json) : json();
    }
    // Signals the scheduler has been sent since the last look.
    int signals_sent() {
        // The loop drains the receiver: try_recv yields a SchedulerSignal while one is queued and
        // something else once empty. Each call counts only what arrived since the previous call,
        // and tests call it bare to discard the signals of their setup.
        int n = 0;
        while (std::holds_alternative<scheduler::SchedulerSignal>(signals->try_recv())) ++n;
        return n;
    }
    // The table name is formatted straight into the SQL text, so only the fixed table names
    // written in these tests go through here.
    std::int64_t count(std::string_view table) {
        auto conn = pool.acquire();
        auto n = (*conn)->fetch_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table), {},
                                                  [](const sql::Row& r) { return r.first_i64(); });
        // -1 stands for a query that returned no row, so it can never be mistaken for an empty
        // table.
        return n ? *n : -1;
    }
    // The whole database as text, to show that a failed command changed nothing.
    std::string dump() { return fmt::format("{}|{}", ok("list_reminders").dump(), ok("list_glow_styles").dump()); }

    // Member order matters. pool opens its database inside dir, and dispatcher, declared last,
    // takes rt and app's state slot, so both must already exist. Destruction runs in reverse,
    // dispatcher first.
    testing::TempDir dir;
    sql::Pool pool = testing::open_db(dir.path());
    runtime::Runtime rt;
    testing::FakeShell app;
    std::shared_ptr<const AppState> state;
    // Optional because the receiver only comes out of signal_channel inside the constructor body,
    // where emplace stores it.
    std::optional<scheduler::SignalReceiver> signals;
    Dispatcher dispatcher{rt, app.state_slot()};
};

TEST_F(ReminderCommands, CreatedReminderIsListedWithItsOwnStyleRow) {
    const json first = ok("create_reminder", {{"new", reminder_input()}});
    const json second = ok("create_reminder", {{"new", reminder_input()}});
    // One scheduler signal per successful create.
    EXPECT_EQ(signals_sent(), 2);
    // The answer is the reminder's id, not its style's (the seeded default style is row 1).
    EXPECT_EQ(first, (json{{"id", 1}}));
    // Ids count reminders alone: the style row that each create adds does not push the reminder id
    // forward.
    EXPECT_EQ(second, (json{{"id", 2}}));

    const json list = ok("list_reminders");
    ASSERT_EQ(list.size(), 2u);
    const json& r = list[0];
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["name"], "Stretch");
    EXPECT_EQ(r["cron_expr"], "30 7 * * *");
    EXPECT_EQ(r["timeout_seconds"], 90);
    EXPECT_EQ(r["enabled"], 1);
    // At creation both stamps are the same value.
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    EXPECT_TRUE(is_stamp(r["created_at"].get<std::string>())) << r["created_at"];
    const json& g = r["glow_style"];
    EXPECT_EQ(g["edges"], R"(["top","left"])");  // the stored text, in the given order
    // Booleans come back as stored integers, so true lists as 1.
    EXPECT_EQ(g["pulse"], 1);
    EXPECT_EQ(g["opacity"], 0.8);
    EXPECT_EQ(g["name_color"], "#FFFFFF");
    // Identical input, two style rows: no reminder shares its style.
    EXPECT_NE(list[0]["glow_style_id"], list[1]["glow_style_id"]);
    // The nested style is the row named by this reminder's glow_style_id.
    EXPECT_EQ(list[0]["glow_style_id"], g["id"]);
    // Three rows: the seeded default plus one per reminder created above.
    EXPECT_EQ(ok("list_glow_styles").size(), 3u);

    // An empty edge list is stored as it is.
    ok("create_reminder", {{"new", {{"name", "x"}, {"cron_expr", "* * * * *"}, {"timeout_seconds", nullptr},
                                    {"glow_style", style_input({})}}}});
    // The third reminder also shows that a null timeout is accepted on create.
    EXPECT_EQ(ok("list_reminders")[2]["glow_style"]["edges"], "[]");
}

// The setup creates one reminder and drains its signal, so both the signal count and the dump
// start from a known baseline for every refused case.
TEST_F(ReminderCommands, RefusedInputWritesNothingAndTellsNobody) {
    ok("create_reminder", {{"new", reminder_input()}});
    signals_sent();
    const std::string before = dump();

    json ribbon = reminder_input();
    // Name positions must match exactly, case included. "ribbon" passes, "Ribbon" is refused.
    ribbon["glow_style"]["name_position"] = "Ribbon";
    json both_wrong = ribbon;
    // This input is wrong in two places. Its expected error is the cron one, which shows that the
    // schedule is checked before the style.
    both_wrong["cron_expr"] = "0 0 7 * * *";
    json update = reminder_input();
    update["id"] = 1;
    update["enabled"] = true;
    json update_ribbon = update;
    update_ribbon["glow_style"]["name_position"] = "Ribbon";
    json update_unknown = update;
    // No reminder 99 exists, so the refusal carries the database's no-rows message with kind
    // "error".
    update_unknown["id"] = 99;
    json update_cron = update;
    update_cron["cron_expr"] = "every day";

    // Only the start of each message is compared, so whatever follows "invalid cron: " is not
    // pinned.
    struct Case {
        std::string command;
        json args;
        std::string kind;
        std::string message_start;
    } cases[] = {
        {"create_reminder", {{"new", ribbon}}, "InvalidGlowStyle", "invalid name_position: Ribbon"},
        {"create_reminder", {{"new", reminder_input("x", "0 0 7 * * *")}}, "error", "invalid cron: "},
        // The schedule is checked first.
        {"create_reminder", {{"new", both_wrong}}, "error", "invalid cron: "},
        {"update_reminder", {{"update", update_ribbon}}, "InvalidGlowStyle", "invalid name_position: Ribbon"},
        {"update_reminder", {{"update", update_cron}}, "error", "invalid cron: "},
        {"update_reminder",
         {{"update", update_unknown}},
         "error",
         "no rows returned by a query that expected to return at least one row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Answer a = call(c.command, c.args);
        // ASSERT returns from the whole test body, so a command that unexpectedly resolves stops
        // the test before its answer is parsed as an error.
        ASSERT_FALSE(a.resolved) << a;
        const json error = json::parse(a.json);
        EXPECT_EQ(error["kind"], c.kind);
        EXPECT_THAT(error["message"].get<std::string>(), ::testing::StartsWith(c.message_start));
    }
    // The full text pins the error's wire form: exactly these two keys, with kind first.
    EXPECT_EQ(call("create_reminder", {{"new", ribbon}}).json,
              R"({"kind":"InvalidGlowStyle","message":"invalid name_position: Ribbon"})");
    EXPECT_EQ(signals_sent(), 0);
    EXPECT_EQ(dump(), before);
}

// Bounds a person never meets: one past each is refused with the field and the bound named,
// before any other check, and nothing is written or shown.
TEST_F(ReminderCommands, InputPastItsBoundsIsRefusedNamingTheFieldAndTheBound) {
    ok("create_reminder", {{"new", reminder_input()}});
    signals_sent();
    const std::string before = dump();
    std::string umlauts;
    // "ü" takes two bytes in UTF-8, so this name sits exactly at the 1000-character bound. The
    // bound counts characters, not bytes.
    for (int i = 0; i < 1000; ++i) umlauts += "ü";  // 2,000 bytes, 1,000 characters: within
    // Sixteen edges and this name are both at their limits, so the preview is accepted and builds
    // the one window counted at the end.
    ok("preview_glow_style", {{"style", style_input(std::vector<std::string>(16, "top"))}, {"name", umlauts}});

    // name and cron_expr are set on the reminder itself; any other key goes inside its glow_style.
    const auto with = [](std::string key, json value) {
        json input = reminder_input();
        (key == "name" || key == "cron_expr" ? input : input["glow_style"])[key] = std::move(value);
        return input;
    };
    // One past the 64-character bound on style strings.
    const std::string long64(65, 'x');
    // Each message names the field, the size found and the bound. Even the 10 MiB name is reported
    // by its full count, and an edge that is too long is reported under `edges` in characters
    // rather than entries.
    const struct {
        json input;
        std::string message;
    } cases[] = {
        {with("name", umlauts + "ü"), "`name` holds 1001 characters, more than the 1000 allowed"},
        {with("name", std::string(10 * 1024 * 1024, 'n')),
         "`name` holds 10485760 characters, more than the 1000 allowed"},
        {with("cron_expr", std::string(1001, '*')), "`cron_expr` holds 1001 characters, more than the 1000 allowed"},
        {with("color", long64), "`color` holds 65 characters, more than the 64 allowed"},
        {with("name_color", long64), "`name_color` holds 65 characters, more than the 64 allowed"},
        {with("edges", std::vector<std::string>(17, "top")), "`edges` holds 17 entries, more than the 16 allowed"},
        {with("edges", std::vector<std::string>{"top", long64}), "`edges` holds 65 characters, more than the 64 allowed"},
        {with("completion_effect", long64), "`completion_effect` holds 65 characters, more than the 64 allowed"},
        {with("name_position", long64), "`name_position` holds 65 characters, more than the 64 allowed"},
    };
    // Each input is tried through create, update and, where that field exists there, preview.
    // Every path must give the same refusal text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const json expected = {{"kind", "error"}, {"message", c.message}};
        EXPECT_EQ(call("create_reminder", {{"new", c.input}}).json, expected.dump());
        // Update also needs id and enabled. Without them the call would fail as invalid args,
        // before any bound is checked.
        json update = c.input;
        update["id"] = 1;
        update["enabled"] = true;
        EXPECT_EQ(call("update_reminder", {{"update", update}}).json, expected.dump());
        // A preview takes the name apart from the style, so name cases pair it with a valid style.
        // A cron has no place in a preview, so cron cases skip this path.
        if (c.message.starts_with("`name`")) {
            EXPECT_EQ(call("preview_glow_style", {{"style", style_input()}, {"name", c.input["name"]}}).json,
                      expected.dump());
        } else if (!c.message.starts_with("`cron_expr`")) {
            // Every remaining case is a style field, so the whole over-bound style is sent as the
            // preview's style.
            EXPECT_EQ(call("preview_glow_style", {{"style", c.input["glow_style"]}}).json, expected.dump());
        }
    }
    EXPECT_EQ(signals_sent(), 0);
    EXPECT_EQ(dump(), before);
    // Only the within-bounds preview built a window; none of the refused calls did.
    EXPECT_EQ(app.built_now().size(), 1u);  // the preview within the bounds alone
}

TEST_F(ReminderCommands, ArgumentErrorsStopBeforeTheBody) {
    json no_style = reminder_input();
    no_style.erase("glow_style");
    // Each case lacks a required key or gives it the wrong type: "yes" for a boolean, 1.5 or "1"
    // for an integer id, and an update with neither id nor enabled.
    const std::pair<std::string, json> cases[] = {
        {"create_reminder", json::object()},
        {"create_reminder", {{"new", no_style}}},
        {"toggle_reminder", {{"id", 1}, {"enabled", "yes"}}},
        {"toggle_reminder", {{"id", 1.5}, {"enabled", true}}},
        {"delete_reminder", {{"id", "1"}}},
        {"update_reminder", {{"update", reminder_input()}}},  // no id, no enabled
        {"preview_reminder", json::object()},
        {"preview_glow_style", {{"name", "x"}}},
    };
    ok("create_reminder", {{"new", reminder_input()}});
    signals_sent();
    const std::string before = dump();
    for (const auto& [command, args] : cases) {
        const Answer a = call(command, args);
        EXPECT_FALSE(a.resolved) << command << " " << args.dump();
        // These are caught while the arguments are read, so the command body never runs.
        EXPECT_THAT(a.json, ::testing::HasSubstr("invalid args")) << command;
    }
    EXPECT_EQ(signals_sent(), 0);
    EXPECT_EQ(dump(), before);
    // No window is built: preview arguments fail before anything reaches the shell.
    EXPECT_TRUE(app.built_now().empty());
}

TEST_F(ReminderCommands, FailureInsideTheTransactionLeavesNoStyleRow) {
    ok("create_reminder", {{"new", reminder_input()}});
    signals_sent();
    const std::string before = dump();
    // RAISE(ABORT) makes every insert into reminders fail with 'full'. Because create writes its
    // style row first, that row must roll back with the failed insert.
    ASSERT_TRUE(pool.execute("CREATE TRIGGER no_more BEFORE INSERT ON reminders BEGIN SELECT RAISE(ABORT, 'full'); END"));
    // In the same way, 'frozen' makes every update of reminders fail.
    ASSERT_TRUE(pool.execute("CREATE TRIGGER frozen BEFORE UPDATE ON reminders BEGIN SELECT RAISE(ABORT, 'frozen'); END"));

    const Answer created = call("create_reminder", {{"new", reminder_input("Other")}});
    EXPECT_FALSE(created.resolved);
    EXPECT_THAT(created.json, ::testing::HasSubstr("full"));
    json update = reminder_input("Renamed");
    update["id"] = 1;
    update["enabled"] = false;
    update["glow_style"]["size_px"] = 10;  // the style row is written first, then rolled back
    const Answer updated = call("update_reminder", {{"update", update}});
    EXPECT_FALSE(updated.resolved);
    EXPECT_THAT(updated.json, ::testing::HasSubstr("frozen"));

    // Two rows: the seeded default and the first reminder's. The refused create left no style
    // behind.
    EXPECT_EQ(count("glow_styles"), 2);
    EXPECT_EQ(signals_sent(), 0);
    EXPECT_EQ(dump(), before);
}

TEST_F(ReminderCommands, UpdateRewritesEveryColumnButCreationAndStyleId) {
    ok("create_reminder", {{"new", reminder_input()}});
    const json old = ok("list_reminders")[0];
    // The nulls for timeout_seconds, pulse_period_ms and name_color must be stored as null, not
    // refused or defaulted.
    json update = {{"id", 1},
                   {"name", "Walk"},
                   {"cron_expr", "*/5 * * * *"},
                   {"timeout_seconds", nullptr},
                   {"enabled", false},
                   {"glow_style",
                    {{"edges", {"bottom"}},
                     {"size_px", 40},
                     {"color", "#00FF00"},
                     {"opacity", 0.25},
                     {"pulse", false},
                     {"pulse_period_ms", nullptr},
                     {"completion_effect", "none"},
                     {"fade_in_ms", 0},
                     {"fade_out_ms", 0},
                     {"name_position", "corner-br"},
                     {"name_color", nullptr}}}};
    // A successful update answers JSON null.
    EXPECT_EQ(call("update_reminder", {{"update", update}}), kNull);
    // The update sends two signals, where a create sends one.
    EXPECT_EQ(signals_sent(), 2);

    const json now = ok("list_reminders")[0];
    EXPECT_EQ(now["created_at"], old["created_at"]);
    EXPECT_EQ(now["glow_style_id"], old["glow_style_id"]);
    // updated_at must come out strictly greater as text, so the update takes a new stamp instead
    // of keeping the old one.
    EXPECT_GT(now["updated_at"].get<std::string>(), old["updated_at"].get<std::string>());
    EXPECT_EQ(now["name"], "Walk");
    EXPECT_EQ(now["timeout_seconds"], nullptr);
    EXPECT_EQ(now["enabled"], 0);
    // The whole style object is compared. Its id is kept, every column is rewritten, and each null
    // stays null.
    EXPECT_EQ(now["glow_style"],
              (json{{"id", old["glow_style_id"]}, {"edges", R"(["bottom"])"}, {"size_px", 40}, {"color", "#00FF00"},
                    {"opacity", 0.25}, {"pulse", 0}, {"pulse_period_ms", nullptr}, {"completion_effect", "none"},
                    {"fade_in_ms", 0}, {"fade_out_ms", 0}, {"name_position", "corner-br"}, {"name_color", nullptr}}));
}

TEST_F(ReminderCommands, ToggleAndDeleteAnswerNullAndSignalEvenForUnknownIds) {
    ok("create_reminder", {{"new", reminder_input()}});
    // A firing that belongs to reminder 1, so the delete below can be shown to remove it as well.
    ASSERT_TRUE(pool.execute("INSERT INTO firings (reminder_id, fired_at) VALUES (1, '2030-01-01T00:00:00+00:00')"));
    signals_sent();

    EXPECT_EQ(call("toggle_reminder", {{"id", 1}, {"enabled", false}}), kNull);
    EXPECT_EQ(ok("list_reminders")[0]["enabled"], 0);
    EXPECT_EQ(call("toggle_reminder", {{"id", 1}, {"enabled", true}}), kNull);
    EXPECT_EQ(ok("list_reminders")[0]["enabled"], 1);
    // An unknown id is still answered with null, not an error.
    EXPECT_EQ(call("toggle_reminder", {{"id", 42}, {"enabled", true}}), kNull);
    EXPECT_EQ(call("delete_reminder", {{"id", 42}}), kNull);
    // Four signals: two toggles of reminder 1, and one each for the toggle and the delete of id
    // 42. Each call signals whether or not a row matched.
    EXPECT_EQ(signals_sent(), 4);

    EXPECT_EQ(call("delete_reminder", {{"id", 1}}), kNull);
    EXPECT_EQ(ok("list_reminders"), json::array());
    // Deleting the reminder also removed its firing.
    EXPECT_EQ(count("firings"), 0);
    // Its style row stays behind, still listed.
    EXPECT_EQ(ok("list_glow_styles").size(), 2u);
}

TEST_F(ReminderCommands, ListIsOldestFirstAndCarriesOddValuesUnharmed) {
    EXPECT_EQ(ok("list_reminders"), json::array());
    // A name of exactly 1000 characters, the largest a command accepts.
    json odd = reminder_input(std::string(1'000, 'n'), "* * * * *");
    odd["timeout_seconds"] = -5;
    odd["glow_style"]["color"] = "red;x:url(y)";
    odd["glow_style"]["size_px"] = std::numeric_limits<std::int64_t>::max();
    odd["glow_style"]["fade_in_ms"] = std::numeric_limits<std::int64_t>::min();
    odd["glow_style"]["opacity"] = 1e300;
    // An edge holding a quote and brackets. It must survive being stored inside the edges JSON
    // text.
    odd["glow_style"]["edges"] = {"\"}]", "top"};
    ok("create_reminder", {{"new", odd}});
    ok("create_reminder", {{"new", reminder_input("Second")}});
    // Created in the other order by hand: the list follows created_at, not ids.
    ASSERT_TRUE(pool.execute("UPDATE reminders SET created_at = '2020-01-01T00:00:00+00:00' WHERE name = 'Second'"));
    // A name longer than a command now takes, as an earlier version may have stored it.
    ASSERT_TRUE(pool.execute("UPDATE reminders SET name = ?1 WHERE name <> 'Second'", {sql::bind(std::string(100'000, 'n'))}));

    // Reading back must return each odd value exactly, including a name longer than any command
    // would take now.
    const json list = ok("list_reminders");
    ASSERT_EQ(list.size(), 2u);
    // "Second" comes first because its created_at was moved earlier, even though its id is higher.
    EXPECT_EQ(list[0]["name"], "Second");
    const json& r = list[1];
    EXPECT_EQ(r["name"].get<std::string>().size(), 100'000u);
    EXPECT_EQ(r["timeout_seconds"], -5);
    EXPECT_EQ(r["glow_style"]["color"], "red;x:url(y)");
    // The int64 extremes pass through storage and JSON without being clamped or wrapped.
    EXPECT_EQ(r["glow_style"]["size_px"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(r["glow_style"]["fade_in_ms"], std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r["glow_style"]["opacity"], 1e300);
    // The stored edges text parses back to the same array, so the quote and brackets were escaped
    // when stored.
    EXPECT_EQ(json::parse(r["glow_style"]["edges"].get<std::string>()), (json{"\"}]", "top"}));
}

// Only these seven exact spellings are accepted.
TEST(NamePositions, OnlyTheSevenKnownNamesPass) {
    for (std::string_view name : {"off", "ribbon", "corner-tl", "corner-tr", "corner-bl", "corner-br", "edge-center"})
        EXPECT_TRUE(commands::validate_name_position(name)) << name;
    // The refused names cover a case change, empty text, a leading space, a bare prefix and a
    // different spelling.
    for (std::string_view name : {"Ribbon", "", " off", "corner", "edge-centre", "OFF"}) {
        const auto refused = commands::validate_name_position(name);
        ASSERT_FALSE(refused) << name;
        // The error repeats the rejected name verbatim, even when it is empty.
        EXPECT_EQ(refused.error(), (CommandError{"InvalidGlowStyle", fmt::format("invalid name_position: {}", name)}));
    }
}

// Both ends are trimmed. A missing name, or one left empty after trimming, shows as "Preview".
TEST(PreviewDisplayName, TrimsUnicodeWhiteSpace) {
    // No-break space, ideographic space, line separator and NEL all count as white space. A
    // zero-width space does not, and spaces between words are kept.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "Preview"},
        {"", "Preview"},
        {" \t\n ", "Preview"},
        {"\u00a0\u3000\u2028\u0085", "Preview"},
        {"  Tea  ", "Tea"},
        {"\u2003Tea time\u00a0", "Tea time"},
        {"\u200bTea", "\u200bTea"},  // a zero-width space is no white space
        {"日本 語", "日本 語"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(commands::preview_display_name(name), shown) << shown;
}

TEST_F(ReminderCommands, PreviewsOpenUnderTheirIdsAndRecordNothing) {
    ok("create_reminder", {{"new", reminder_input()}});
    // Moving the id to 12 shows that the preview label is built from the stored id.
    ASSERT_TRUE(pool.execute("UPDATE reminders SET id = 12"));

    EXPECT_EQ(call("preview_reminder", {{"id", 12}}), kNull);
    EXPECT_EQ(call("preview_glow_style", {{"style", style_input({"bottom"})}, {"name", "  Draft  "}}), kNull);
    const auto built = app.built_now();
    ASSERT_EQ(built.size(), 2u);
    // A reminder preview's label starts with its id. The style preview's label has "draft" in that
    // place.
    EXPECT_THAT(built[0].label, ::testing::StartsWith("overlay-preview-12-"));
    EXPECT_THAT(built[1].label, ::testing::StartsWith("overlay-preview-draft-"));
    // The trimmed name travels in the window URL as one query parameter among others.
    EXPECT_THAT(built[1].url, ::testing::HasSubstr("name=Draft&"));
    // The second preview replaced the first, whose window is closed.
    EXPECT_TRUE(app.wait_for("close " + built[0].label));
    // The preview record now holds only the second window's label.
    EXPECT_EQ(state->overlay->preview.lock()->value().labels, std::vector<std::string>{built[1].label});

    EXPECT_EQ(call("stop_preview"), kNull);
    // Stopping clears the preview record and closes its window.
    EXPECT_FALSE(state->overlay->preview.lock()->has_value());
    EXPECT_TRUE(app.wait_for("close " + built[1].label));
    const auto events = app.emitted_now().size();
    // With no preview running, a second stop still answers null and emits no event.
    EXPECT_EQ(call("stop_preview"), kNull);  // nothing running: nothing sent
    EXPECT_EQ(app.emitted_now().size(), events);

    EXPECT_EQ(count("firings"), 0);
    EXPECT_EQ(count("stats_daily"), 0);
    // Previews write no firings, no daily stats and no scheduler signal.
    EXPECT_EQ(signals_sent(), 1);  // the create alone
}

TEST_F(ReminderCommands, PreviewsThatCannotShowOpenNothing) {
    json ribbon = style_input();
    ribbon["name_position"] = "Ribbon";
    // A style that fails validation gives the same InvalidGlowStyle error as on create, and opens
    // no window.
    EXPECT_EQ(call("preview_glow_style", {{"style", ribbon}, {"name", nullptr}}).json,
              R"({"kind":"InvalidGlowStyle","message":"invalid name_position: Ribbon"})");
    // An unknown reminder id fails while the reminder is being loaded, so no window opens.
    EXPECT_EQ(call("preview_reminder", {{"id", 99}}).json, R"({"kind":"error","message":"loading reminder 99"})");
    EXPECT_TRUE(app.built_now().empty());
}

// Text that another tool or a damaged disk left as bytes that are not UTF-8: every reminder is
// listed, the damaged one with U+FFFD in place of its bad bytes, and it is previewed and fired.
TEST_F(ReminderCommands, DamagedTextCostsOnlyItsBadBytes) {
    // The id is kept as text because it is spliced into raw SQL below.
    const std::string ok_id = std::to_string(ok("create_reminder", {{"new", reminder_input("Tea")}})["id"].get<int>());
    ok("create_reminder", {{"new", reminder_input("Water")}});
    // X'41FFFE42': "A", two bytes no UTF-8 text holds, "B"; a colour cut off inside a character.
    ASSERT_TRUE(pool.execute("UPDATE reminders SET name = CAST(X'41FFFE42' AS TEXT) WHERE id = " + ok_id));
    // The bad colour texts go on the style row of that same reminder, found through its
    // glow_style_id.
    ASSERT_TRUE(pool.execute("UPDATE glow_styles SET color = CAST(X'2346463741E282' AS TEXT), "
                             "name_color = CAST(X'C0AF' AS TEXT) WHERE id = (SELECT glow_style_id FROM reminders "
                             "WHERE id = " + ok_id + ")"));
    // U+FFFD in UTF-8, the character that replaces bad bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    // The expected name: one U+FFFD for each of the two bad bytes, between the intact "A" and "B".
    const std::string bad = "A" + fffd + fffd + "B";

    const Answer listed = call("list_reminders");
    ASSERT_TRUE(listed.resolved) << listed;
    const json list = json::parse(listed.json);  // throws on text that is not UTF-8
    ASSERT_EQ(list.size(), 2u);
    // The damaged reminder was created first, so it lists first.
    EXPECT_EQ(list[0]["name"], bad);
    EXPECT_EQ(list[0]["glow_style"]["color"], "#FF7A" + fffd);  // one U+FFFD for the cut-off character
    EXPECT_EQ(list[0]["glow_style"]["name_color"], fffd + fffd);  // a byte that never starts one, then a stray one
    EXPECT_EQ(list[1]["name"], "Water");
    // The style list also stays valid JSON with the damaged row in it.
    EXPECT_TRUE(json::parse(call("list_glow_styles").json).is_array());

    // Previewing the damaged reminder succeeds.
    EXPECT_EQ(call("preview_reminder", {{"id", std::stoi(ok_id)}}), kNull);
    // A firing for the damaged reminder, inserted by hand. Its fired_at text is not a timestamp.
    ASSERT_TRUE(pool.execute("INSERT INTO firings (reminder_id, fired_at) VALUES (" + ok_id + ", 't')"));
    // The firing goes through the same overlay context the app uses, and builds the second window.
    ASSERT_TRUE(overlay::spawn_for_firing(overlay::context_of(rt, app, *state), 1, std::stoi(ok_id)));
    const auto built = app.built_now();
    ASSERT_EQ(built.size(), 2u);
    // Both the preview window and the firing window carry the repaired name, with each U+FFFD
    // percent-encoded as %EF%BF%BD.
    for (const auto& window : built) EXPECT_THAT(window.url, ::testing::HasSubstr("name=A%EF%BF%BD%EF%BF%BDB&"));
}

}  // namespace
}  // namespace vorlix
