// The monitor queries with their fallbacks and log lines, the monitor key, and the
// `list_monitors` command. The display shows a single monitor under Xvfb, so the layouts
// come from a stand-in shell that answers with whatever the case needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/monitors.hpp"
#include "dispatcher.hpp"
#include "overlay/monitors.hpp"
#include "fake_shell.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using overlay::describe_monitor;
using overlay::find_monitor_by_key;
using overlay::monitor_infos;
using overlay::monitor_key;
using shell::Monitor;
using testing::LogCapture;

// Only our target at INFO, so every captured line is one of the monitor module's.
constexpr std::string_view kOnlyMonitors = "vorlix_lib::overlay::monitors=info";

// Builds a Monitor whose work area is the whole monitor rectangle, so a test changes `work_area`
// only when it sets that field itself. The arguments go in the order name, width, height, x, y,
// and the scale defaults to 1.0.
Monitor monitor(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y,
                double scale = 1.0) {
    return Monitor{std::move(name), w, h, x, y, shell::WorkArea{x, y, w, h}, scale};
}

using testing::FakeShell;

// Three monitors sit side by side: kLeft ends at x=0, where kMiddle begins, and kRight begins at
// x=2560, where kMiddle ends, 200 pixels lower. Each has its own name and scale, so every log line
// shows which one was picked.
const Monitor kLeft = monitor("HDMI-1", 1920, 1080, -1920, 0);
const Monitor kMiddle = monitor("DP-1", 2560, 1440, 0, 0, 1.5);
const Monitor kRight = monitor("eDP-1", 1280, 800, 2560, 200, 2.0);

// A missing or empty name becomes "monitor" in the key and in the info name, but "<unnamed>" in
// the description. The description adds the scale with two decimals, so 0.999 prints as "1.00".
// Example: nullopt at 1920x1080, 0,0 gives the key "monitor@1920x1080+0,0", and the info name is
// that same key.
TEST(Monitors, KeyDescriptionAndInfoOfOneMonitor) {
    struct Case {
        Monitor m;
        std::string key;
        std::string description;
        std::string info_name;
    };
    const std::vector<Case> cases = {
        {monitor("DP-1", 2560, 1440, -1920, 0), "DP-1@2560x1440+-1920,0", "DP-1@2560x1440+-1920,0 (scale 1.00)",
         "DP-1"},
        {monitor(std::nullopt, 1920, 1080, 0, 0), "monitor@1920x1080+0,0", "<unnamed>@1920x1080+0,0 (scale 1.00)",
         "monitor@1920x1080+0,0"},
        {monitor("", 1024, 768, 10, 20, 1.5), "monitor@1024x768+10,20", "<unnamed>@1024x768+10,20 (scale 1.50)",
         "monitor@1024x768+10,20"},
        {monitor("HDMI-A-0", 1280, 1024, -1280, -1024, 2.0), "HDMI-A-0@1280x1024+-1280,-1024",
         "HDMI-A-0@1280x1024+-1280,-1024 (scale 2.00)", "HDMI-A-0"},
        {monitor("eDP-1", 3840, 2160, 4294, 7, 1.25), "eDP-1@3840x2160+4294,7", "eDP-1@3840x2160+4294,7 (scale 1.25)",
         "eDP-1"},
        // Largest sizes and the most negative position stay plain decimal.
        {monitor("big", 4294967295u, 4294967295u, INT32_MIN, INT32_MAX, 0.999),
         "big@4294967295x4294967295+-2147483648,2147483647",
         "big@4294967295x4294967295+-2147483648,2147483647 (scale 1.00)", "big"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(monitor_key(c.m), c.key);
        EXPECT_EQ(describe_monitor(c.m), c.description);
        // When no primary key is passed, every entry has is_primary false, which is the last field
        // of the expected MonitorInfo.
        const auto infos = monitor_infos({c.m}, std::nullopt);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], (MonitorInfo{c.key, c.info_name, c.m.x, c.m.y, c.m.width, c.m.height, c.m.scale_factor,
                                         false}))
            << c.key;
    }
}

// With no labels the fake has no window, so both queries fail before the shell is asked, and
// `queried` stays empty. Only `primary` logs anything. It reports the general "no monitors
// available" and not the missing-window error that list_all returns.
TEST(Monitors, WithoutAWindowBothQueriesFail) {
    LogCapture log(kOnlyMonitors);
    FakeShell app;
    app.labels.clear();
    app.all = std::vector<Monitor>{kLeft};
    app.primary_answer = std::optional<Monitor>{kLeft};

    const auto all = overlay::monitors::list_all(app);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), Error("no webview window to query monitors from"));
    const auto primary = overlay::monitors::primary(app);
    ASSERT_FALSE(primary);
    EXPECT_EQ(primary.error(), Error("no monitors available"));

    EXPECT_TRUE(app.queried.empty());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{" INFO monitors::primary: no webview window available to query"});
}

// The fake adds the label of the window it used to `queried` once per shell call. All three calls
// go through "settings", the first label, even though a second window exists.
TEST(Monitors, QueriesGoThroughTheFirstWindow) {
    FakeShell app;
    app.labels = {"settings", "glow-7-0"};
    app.all = std::vector<Monitor>{kLeft};
    ASSERT_TRUE(overlay::monitors::list_all(app));
    ASSERT_TRUE(overlay::monitors::primary(app));  // None, then the fallback
    EXPECT_EQ(app.queried, (std::vector<std::string>{"settings", "settings", "settings"}));
}

// Each case sets what the fake's available_monitors returns. list_all logs the count and the
// descriptions after every successful call, even for zero entries, and only then refuses an empty
// list. A shell failure gets the "available_monitors failed: " prefix and logs nothing.
TEST(Monitors, ListAllLogsEveryAnswerAndRefusesAnEmptyList) {
    struct Case {
        std::string what;
        Result<std::vector<Monitor>> answer;
        std::optional<std::vector<Monitor>> result;  // nullopt: fails with `error`
        std::string error;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"three monitors",
         std::vector<Monitor>{kLeft, kMiddle, kRight},
         std::vector<Monitor>{kLeft, kMiddle, kRight},
         "",
         {" INFO monitors::list_all: available_monitors returned 3 entries: [HDMI-1@1920x1080+-1920,0 (scale 1.00), "
          "DP-1@2560x1440+0,0 (scale 1.50), eDP-1@1280x800+2560,200 (scale 2.00)]"}},
        {"one unnamed",
         std::vector<Monitor>{monitor(std::nullopt, 800, 600, 0, 0)},
         std::vector<Monitor>{monitor(std::nullopt, 800, 600, 0, 0)},
         "",
         {" INFO monitors::list_all: available_monitors returned 1 entries: [<unnamed>@800x600+0,0 (scale 1.00)]"}},
        {"empty list",
         std::vector<Monitor>{},
         std::nullopt,
         "no monitors available",
         {" INFO monitors::list_all: available_monitors returned 0 entries: []"}},
        {"shell failure", std::unexpected(Error("display connection lost")), std::nullopt,
         "available_monitors failed: display connection lost", {}},
    };
    for (const auto& c : cases) {
        // A new capture and a new fake for each case, so no log line or answer carries over from
        // the case before.
        LogCapture log(kOnlyMonitors);
        FakeShell app;
        app.all = c.answer;
        const auto got = overlay::monitors::list_all(app);
        if (c.result) {
            // The streamed message runs only when the assertion fails, so `got.error()` is read
            // only when `got` holds an error.
            ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
            EXPECT_EQ(*got, *c.result) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), Error(c.error)) << c.what;
        }
        EXPECT_EQ(log.messages(), c.lines) << c.what;
    }
}

// A monitor reported by primary_monitor is used as it is. On None or on a failure, the code logs
// why, with the failure text in parentheses, and takes the first entry of available_monitors.
// Example: None with [kRight, kLeft, kMiddle] returns kRight, the first one listed, even though
// kLeft is further left. A failed fallback and an empty fallback both end in "no monitors
// available".
TEST(Monitors, PrimaryFallsBackToTheFirstMonitor) {
    struct Case {
        std::string what;
        Result<std::optional<Monitor>> primary;
        Result<std::vector<Monitor>> all;
        std::optional<Monitor> result;  // nullopt: fails with "no monitors available"
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"reported",
         std::optional<Monitor>{kMiddle},
         std::vector<Monitor>{kLeft, kMiddle},
         kMiddle,
         {" INFO monitors::primary: primary_monitor -> DP-1@2560x1440+0,0 (scale 1.50)"}},
        {"None with three",
         std::optional<Monitor>{},
         std::vector<Monitor>{kRight, kLeft, kMiddle},
         kRight,
         {" INFO monitors::primary: primary_monitor returned None, falling back",
          " INFO monitors::primary: available_monitors fallback returned 3 entries"}},
        {"failure",
         std::unexpected(Error("no randr")),
         std::vector<Monitor>{kLeft},
         kLeft,
         {" INFO monitors::primary: primary_monitor failed (no randr), falling back",
          " INFO monitors::primary: available_monitors fallback returned 1 entries"}},
        {"None and fallback fails",
         std::optional<Monitor>{},
         std::unexpected(Error("display gone")),
         std::nullopt,
         {" INFO monitors::primary: primary_monitor returned None, falling back",
          " INFO monitors::primary: available_monitors fallback failed: display gone"}},
        {"failure and empty list",
         std::unexpected(Error("no randr")),
         std::vector<Monitor>{},
         std::nullopt,
         {" INFO monitors::primary: primary_monitor failed (no randr), falling back",
          " INFO monitors::primary: available_monitors fallback returned 0 entries"}},
    };
    for (const auto& c : cases) {
        LogCapture log(kOnlyMonitors);
        FakeShell app;
        app.primary_answer = c.primary;
        app.all = c.all;
        const auto got = overlay::monitors::primary(app);
        if (c.result) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
            EXPECT_EQ(*got, *c.result) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), Error("no monitors available")) << c.what;
        }
        // Never any of list_all's lines.
        EXPECT_EQ(log.messages(), c.lines) << c.what;
    }
}

// Scale and work area are not part of the key. So monitor_infos marks both copies as primary and
// gives them the same id, and find_monitor_by_key returns the first match in list order.
TEST(Monitors, IdenticalMonitorsShareTheKeyAndTheFirstIsFound) {
    // Same name, size and position; told apart only by what the key leaves out.
    Monitor first = monitor("DP-1", 1920, 1080, 0, 0, 1.0);
    Monitor second = first;
    second.scale_factor = 2.0;
    second.work_area.height = 1040;
    const std::vector<Monitor> list{kLeft, first, second};

    // Both `first` and `second` have the key "DP-1@1920x1080+0,0", so matching the primary key
    // marks both of them.
    const auto infos = monitor_infos(list, monitor_key(first));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_FALSE(infos[0].is_primary);
    EXPECT_TRUE(infos[1].is_primary);
    EXPECT_TRUE(infos[2].is_primary);
    EXPECT_EQ(infos[1].id, infos[2].id);
    EXPECT_EQ(infos[2].scale_factor, 2.0);

    const auto found = find_monitor_by_key(list, "DP-1@1920x1080+0,0");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, first);
}

// A stored key finds a monitor only while its name, size and position are unchanged. After a move
// to x=1920 or a resize to 1920x1080 nothing matches, and no entry is marked primary.
TEST(Monitors, KeysMatchExactlyAndGoStaleWhenAMonitorChanges) {
    const Monitor before = monitor("DP-1", 2560, 1440, 0, 0);
    const std::string stored = monitor_key(before);
    const std::vector<Monitor> now_moved{kLeft, monitor("DP-1", 2560, 1440, 1920, 0)};
    const std::vector<Monitor> now_resized{kLeft, monitor("DP-1", 1920, 1080, 0, 0)};
    EXPECT_EQ(find_monitor_by_key(now_moved, stored), std::nullopt);
    EXPECT_EQ(find_monitor_by_key(now_resized, stored), std::nullopt);
    for (const auto& info : monitor_infos(now_moved, stored)) EXPECT_FALSE(info.is_primary) << info.id;

    const std::vector<Monitor> unchanged{kLeft, before};
    EXPECT_EQ(find_monitor_by_key(unchanged, stored), before);
    // Keys are matched as exact text. A lowercase name, a trailing space, "-0" in place of "0", or
    // an empty key all miss, and so does any search in an empty list.
    for (std::string near_miss : {"dp-1@2560x1440+0,0", "DP-1@2560x1440+0,0 ", "DP-1@2560x1440+-0,0", ""})
        EXPECT_EQ(find_monitor_by_key(unchanged, near_miss), std::nullopt) << near_miss;
    EXPECT_EQ(find_monitor_by_key({}, stored), std::nullopt);
}

// `list_monitors` through a real dispatcher, the way a page calls it.
class MonitorsCommand : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so `app`, `runtime` and `slot` exist
    // before the dispatcher is built from them and before the commands are registered against
    // `app`.
    MonitorsCommand() : dispatcher(runtime, slot) { commands::register_monitor_commands(dispatcher, app); }

    struct Answer {
        bool resolved;
        std::string json;
    };

    // Sends list_monitors from the "settings" window with an argument the command does not read.
    // The responder keeps the resolved flag and the JSON. If no answer arrives, an unresolved
    // empty answer is returned, so the checks that follow fail instead of `value()` throwing.
    Answer call() {
        std::optional<Answer> answer;
        Call c{"list_monitors", {{"ignored", 1}}, "settings",
               Responder([&](bool resolved, std::string json) { answer = Answer{resolved, std::move(json)}; })};
        EXPECT_TRUE(dispatcher.invoke_handler(c));
        // Runs on the calling thread: answered before the dispatcher returns.
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(Answer{false, ""});
    }

    FakeShell app;
    runtime::Runtime runtime{1};
    AppStateSlot slot;
    Dispatcher dispatcher;
};

// The second monitor is matched to the primary by its key, so it is the only one marked. Its
// missing name falls back to its key in the "name" field, and a scale of 1 is written as 1.0.
TEST_F(MonitorsCommand, ListsEveryMonitorAndMarksThePrimary) {
    app.all = std::vector<Monitor>{kLeft, monitor(std::nullopt, 1920, 1080, 0, 0)};
    app.primary_answer = std::optional<Monitor>{monitor(std::nullopt, 1920, 1080, 0, 0)};
    const Answer answer = call();
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json,
              R"([{"id":"HDMI-1@1920x1080+-1920,0","name":"HDMI-1","x":-1920,"y":0,"width":1920,"height":1080,)"
              R"("scale_factor":1.0,"is_primary":false},)"
              R"({"id":"monitor@1920x1080+0,0","name":"monitor@1920x1080+0,0","x":0,"y":0,"width":1920,)"
              R"("height":1080,"scale_factor":1.0,"is_primary":true}])");
}

// The first available_monitors call returns the three monitors. primary_monitor fails, and the
// fallback list call gets the `all_later` error. The command still answers with the whole list,
// with no entry marked primary.
TEST_F(MonitorsCommand, WithoutAPrimaryNothingIsMarked) {
    // The list is read, then the display goes away before the primary is found.
    app.all = std::vector<Monitor>{kLeft, kMiddle, kRight};
    app.all_later = std::unexpected(Error("display gone"));
    app.primary_answer = std::unexpected(Error("no randr"));
    const Answer answer = call();
    ASSERT_TRUE(answer.resolved) << answer.json;
    const auto parsed = nlohmann::json::parse(answer.json);
    ASSERT_EQ(parsed.size(), 3u);
    for (const auto& item : parsed) EXPECT_EQ(item.at("is_primary"), false) << item.dump();
    EXPECT_EQ(parsed[2].at("scale_factor"), 2.0);
}

// `app` lives for the whole test, so each call sees the fake as just changed. An unreadable list,
// an empty list and a missing window each reject with the error record. A context is joined before
// its cause with ": ".
TEST_F(MonitorsCommand, AnUnreadableListAnswersTheErrorRecord) {
    app.all = std::unexpected(Error("BadWindow").context("querying outputs"));
    Answer answer = call();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"kind":"error","message":"available_monitors failed: querying outputs: BadWindow"})");

    app.all = std::vector<Monitor>{};
    answer = call();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"kind":"error","message":"no monitors available"})");

    app.labels.clear();
    answer = call();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"kind":"error","message":"no webview window to query monitors from"})");
}

}  // namespace
}  // namespace vorlix
