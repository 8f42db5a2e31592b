// The shell's real windows and web views under Xvfb: pages over the program's own scheme
// under the security policy, the command bridge both ways, window permissions, events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "gui_support.hpp"
#include "shell/embedded_pages.hpp"

// The page table that SetUp serves before each test.
const vorlix::shell::AssetTable& gui_test_pages();

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Opens real shell windows and records each label so that TearDown closes them all and pumps the
// loop, leaving no window to the next test.
class Shell : public ::testing::Test {
protected:
    // Registers three commands once for the whole suite. echo returns its value re-serialized,
    // broken always fails with a context-wrapped error, and caller returns the calling window's
    // label as a JSON string.
    static void SetUpTestSuite() {
        dispatcher().add<nlohmann::json>("echo", Runs::Task, {"value"},
                                         [](const CommandContext&, nlohmann::json v) -> CommandResult { return v.dump(); });
        dispatcher().add<>("broken", Runs::Task, {}, [](const CommandContext&) -> CommandResult {
            // The page's rejection carries the outer context, saving reminder 3, as its message,
            // which CommandsRoundTripWithResultsAndRejections checks.
            return std::unexpected(Error("disk full").context("saving reminder 3"));
        });
        dispatcher().add<>("caller", Runs::MainThread, {}, [](const CommandContext& ctx) -> CommandResult {
            return "\"" + ctx.window + "\"";
        });
    }
    // Reset before every test because RealSettingsPageStartsUnderThePolicy switches the source to
    // the embedded pages.
    void SetUp() override { serve_assets(&gui_test_pages()); }
    void TearDown() override {
        for (const auto& label : opened_) (void)app().close(label);
        // A predicate that is never true just pumps the main loop for 50 ms, so the closes take
        // effect before the next test.
        app().run_until([] { return false; }, 50ms);
    }

    void open(const std::string& label, const std::string& url = "/harness/") {
        config::WindowConfig w;
        w.label = label;
        w.url = url;
        w.title = label;
        w.width = 300;
        w.height = 200;
        // An ASSERT inside a void helper returns only from open. The failure is recorded, but the
        // calling test body goes on.
        ASSERT_TRUE(app().create_window(w));
        opened_.push_back(label);
        ASSERT_TRUE(wait_loaded(label)) << label;
    }

    // A bridge call made by the page itself, as its own script would.
    Result<std::string> call(const std::string& label, const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json message = {{"cmd", cmd}, {"args", args}};
        // Serialized twice. The first dump is the JSON text the bridge expects, and the second
        // turns that text into a JavaScript string literal, so {"cmd":"echo"} is posted as
        // "{\"cmd\":\"echo\"}".
        return post(label, nlohmann::json(message.dump()).dump());
    }
    // Posts any value; the answer is the resolved text, or the rejection's message text.
    Result<std::string> post(const std::string& label, const std::string& js_value) {
        // The page posts to the vorlix handler and returns an object holding either the resolved
        // value under ok or the rejection's message under err. eval then hands back that object
        // stringified.
        return eval(label, "try { return { ok: await window.webkit.messageHandlers.vorlix.postMessage(" + js_value +
                               ") }; } catch (e) { return { err: e.message }; }");
    }

    std::vector<std::string> opened_;
};

// Decodes what `post` returned: the resolved value, or the rejection value.
struct Outcome {
    bool resolved;
    nlohmann::json value;
};
// The ok value is JSON text, so it is parsed a second time. The err message is parsed as JSON too,
// so a plain-text reason arrives as a JSON string. A failed eval falls back to {}, and an absent
// err parses as null, giving an unresolved null outcome.
Outcome outcome(const Result<std::string>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    const auto doc = nlohmann::json::parse(r.value_or("{}"));
    if (doc.contains("ok")) return {true, nlohmann::json::parse(doc["ok"].get<std::string>())};
    return {false, nlohmann::json::parse(doc.value("err", std::string("null")))};
}

// The harness page's inline script, whose hash the policy lists, set window.ran. The script that
// would set window.injected was not allowed to run.
TEST_F(Shell, InlineScriptsRunOnlyWithTheirHashInThePolicy) {
    open("settings");
    EXPECT_EQ(eval("settings", "return window.ran === true;").value_or(""), "true");
    EXPECT_EQ(eval("settings", "return window.injected === undefined;").value_or(""), "true");
}

TEST_F(Shell, CommandsRoundTripWithResultsAndRejections) {
    open("settings");
    // Nested arrays, a null and a non-ASCII character must survive the round trip unchanged.
    auto ok = outcome(call("settings", "echo", {{"value", {{"a", 1}, {"b", {true, nullptr, "ü"}}}}}));
    EXPECT_TRUE(ok.resolved);
    EXPECT_EQ(ok.value, (nlohmann::json{{"a", 1}, {"b", {true, nullptr, "ü"}}}));

    auto failed = outcome(call("settings", "broken", nlohmann::json::object()));
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.value, (nlohmann::json{{"kind", "error"}, {"message", "saving reminder 3"}}));

    // Command names are matched case-sensitively, so Echo is not echo.
    auto unknown = outcome(call("settings", "Echo", nlohmann::json::object()));
    EXPECT_FALSE(unknown.resolved);
    EXPECT_EQ(unknown.value, "Command Echo not found");

    // When the required value argument is missing, the call is rejected with a message that names
    // it.
    auto bad_arg = outcome(call("settings", "echo", nlohmann::json::object()));
    EXPECT_FALSE(bad_arg.resolved);
    ASSERT_TRUE(bad_arg.value.is_string());
    EXPECT_THAT(bad_arg.value.get<std::string>(), HasSubstr("`value`"));

    // Main-thread commands see the calling window.
    EXPECT_EQ(outcome(call("settings", "caller", nlohmann::json::object())).value, "settings");
}

TEST_F(Shell, MalformedMessagesAreRefusedWithAReason) {
    open("settings");
    struct Case {
        const char* js;
        const char* reason;
    };
    // Each js is a JavaScript expression posted exactly as written. Byte positions count from
    // zero: the prefix {"cmd":"echo","args":{"value": is 30 characters long, so a value after it
    // starts at byte 30, and one inside an opening bracket starts at byte 31.
    const Case cases[] = {
        {"{cmd: 'echo'}", "expected the JSON text"},  // an object, not a text
        {"'not json'", "expected the JSON text"},
        {"'[1,2]'", "expected the JSON text"},
        {"JSON.stringify({args: {}})", "no command name"},
        {"JSON.stringify({cmd: 'echo', args: [1]})", "are not an object"},
        // Nesting that would overflow the stack where the value is copied or written out.
        {"'{\"cmd\":\"echo\",\"args\":{\"value\":' + '['.repeat(100000) + ']'.repeat(100000) + '}}'",
         "nested deeper than 64 levels"},
        {"'{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"x\",\"payload\":' + '{\"a\":'.repeat(100000) + "
         "'1' + '}'.repeat(100000) + '}}'",
         "nested deeper than 64 levels"},
        {"'{\"cmd\":\"echo\",\"args\":{\"value\":NaN}}'", "NaN at byte 30 is not a JSON value"},
        {"'{\"cmd\":\"echo\",\"args\":{\"value\":[Infinity]}}'", "Infinity at byte 31 is not a JSON value"},
        {"'{\"cmd\":\"echo\",\"args\":{\"value\":1e400}}'", "the number 1e400 at byte 30 is out of the range"},
        {"JSON.stringify({cmd: 'echo', args: {value: 'x'.repeat(2 * 1024 * 1024)}})",
         "more than the 1048576 (1 MiB) a message may hold"},
    };
    // Every malformed message must be rejected with its own reason. A valid call afterwards then
    // shows that the refusals left the bridge usable.
    for (const auto& c : cases) {
        auto o = outcome(post("settings", c.js));
        EXPECT_FALSE(o.resolved) << c.js;
        EXPECT_THAT(o.value.dump(), HasSubstr(c.reason)) << c.js;
    }
    // The bridge still works afterwards.
    EXPECT_TRUE(outcome(call("settings", "echo", {{"value", 1}})).resolved);
}

// settings and the overlay-shaped labels may use the event plugin's listen, while the bare overlay
// label and other may not. The global-shortcut plugin is refused even in settings.
TEST_F(Shell, ShellCommandsOnlyInGrantedWindows) {
    struct Case {
        const char* label;
        bool allowed;
    };
    for (const Case& c : {Case{"settings", true}, Case{"overlay-1-2-m0", true}, Case{"overlay-preview-1-2-m1", true},
                          Case{"overlay", false}, Case{"other", false}}) {
        open(c.label);
        auto o = outcome(call(c.label, "plugin:event|listen", {{"event", "overlay:dismissed"}, {"handler", 7}}));
        EXPECT_EQ(o.resolved, c.allowed) << c.label << " " << o.value.dump();
        if (!c.allowed) {
            EXPECT_THAT(o.value.dump(), HasSubstr("not allowed")) << c.label;
        }
        // The program's own commands are let through everywhere.
        EXPECT_TRUE(outcome(call(c.label, "echo", {{"value", 1}})).resolved) << c.label;
    }
    auto shortcut = outcome(call("settings", "plugin:global-shortcut|register", {{"shortcut", "Ctrl+Q"}}));
    EXPECT_FALSE(shortcut.resolved);
    EXPECT_THAT(shortcut.value.dump(), HasSubstr("not allowed"));
}

TEST_F(Shell, PagesOffTheSchemeCannotCall) {
    open("settings");
    // Leaves the program's scheme. The 300 ms limit on each eval below keeps a single unanswered
    // question during navigation from using up the 10 s budget.
    ASSERT_TRUE(eval("settings", "location.href = 'about:blank'; return true;"));
    // While the page changes, a question may go unanswered: ask briefly and often.
    ASSERT_TRUE(app().run_until(
        [&] { return eval("settings", "return location.href;", 300ms).value_or("") == "\"about:blank\""; }, 10s));
    auto o = outcome(call("settings", "echo", {{"value", 1}}));
    EXPECT_FALSE(o.resolved);
    // The handler still exists on about:blank but refuses the call with this reason.
    EXPECT_THAT(o.value.dump(), HasSubstr("only from the program's own pages"));

    // Navigation to another origin is refused: the page stays where it was.
    open("other");
    // Navigation to another origin is refused. After a 300 ms pump, the page still sits at the
    // harness URL that open loaded by default.
    ASSERT_TRUE(eval("other", "location.href = 'https://example.com/'; return true;"));
    app().run_until([] { return false; }, 300ms);
    EXPECT_EQ(eval("other", "return location.href;").value_or(""), "\"vorlix://localhost/harness/\"");
}

// Two windows listen to the same event, then the overlay window unlistens. The emit must therefore
// reach only settings, with handler id 1.
TEST_F(Shell, EventsReachListeningPagesOnly) {
    open("settings");
    open("overlay-5-1-m0");
    ASSERT_TRUE(outcome(call("settings", "plugin:event|listen", {{"event", "overlay:dismissed"}, {"handler", 1}})).resolved);
    ASSERT_TRUE(outcome(call("overlay-5-1-m0", "plugin:event|listen", {{"event", "overlay:dismissed"}, {"handler", 2}})).resolved);
    ASSERT_TRUE(outcome(call("overlay-5-1-m0", "plugin:event|unlisten", {{"event", "overlay:dismissed"}, {"eventId", 2}})).resolved);

    app().emit("overlay:dismissed", R"({"firing_id":5,"method":"tray"})");
    ASSERT_TRUE(app().run_until([&] { return eval("settings", "return window.events.length;").value_or("") == "1"; }, 5s));
    // The payload is delivered as the raw text that was emitted, alongside the ids of the
    // listeners it reached.
    EXPECT_EQ(nlohmann::json::parse(*eval("settings", "return window.events[0];")),
              (nlohmann::json{{"event", "overlay:dismissed"}, {"payload", R"({"firing_id":5,"method":"tray"})"}, {"ids", {1}}}));
    // Pumps for 200 ms so that a wrongly delivered event would have arrived before the overlay's
    // count is checked.
    app().run_until([] { return false; }, 200ms);
    EXPECT_EQ(eval("overlay-5-1-m0", "return window.events.length;").value_or(""), "0");

    // emit_to reaches the one label; a page's own emit goes through the shell to all.
    ASSERT_TRUE(outcome(call("overlay-5-1-m0", "plugin:event|listen", {{"event", "overlay:dismiss-begin"}, {"handler", 3}})).resolved);
    // settings does not listen to dismiss-begin, so its count must stay at 1 while the overlay
    // window receives its targeted emit.
    app().emit_to("settings", "overlay:dismiss-begin", R"({"firing_id":5})");
    app().emit_to("overlay-5-1-m0", "overlay:dismiss-begin", R"({"firing_id":5})");
    ASSERT_TRUE(app().run_until([&] { return eval("overlay-5-1-m0", "return window.events.length;").value_or("") == "1"; }, 5s));
    EXPECT_EQ(eval("settings", "return window.events.length;").value_or(""), "1") << "settings does not listen to it";
    // A page's own emit travels through the shell to every listener. The object payload reaches
    // the overlay window as the JSON text {"firing_id":0}.
    ASSERT_TRUE(outcome(call("settings", "plugin:event|emit", {{"event", "overlay:dismiss-begin"}, {"payload", {{"firing_id", 0}}}})).resolved);
    ASSERT_TRUE(app().run_until([&] { return eval("overlay-5-1-m0", "return window.events.length;").value_or("") == "2"; }, 5s));
    EXPECT_EQ(nlohmann::json::parse(*eval("overlay-5-1-m0", "return window.events[1].payload;")), R"({"firing_id":0})");
}

// An unknown path is served by the lookup rules as the root page, whose root element reads root
// page.
TEST_F(Shell, AssetsAreServedByTheLookupRules) {
    open("settings", "/nowhere/at/all/");
    auto text = eval("settings", "return document.getElementById('root')?.textContent ?? document.documentElement.outerHTML;");
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, "\"root page\"");
}

TEST_F(Shell, RealSettingsPageStartsUnderThePolicy) {
    // Switches to the embedded pages for this test only. The next test's SetUp switches back.
    serve_assets(&embedded_pages());
    open("settings", "/settings/");
    // The page's content exists only if its bootstrap script ran under the hashed policy.
    ASSERT_TRUE(app().run_until(
        [&] { return eval("settings", "return document.querySelector('h1')?.textContent ?? null;").value_or("") == "\"Vorlix\""; },
        10s));
    // The encoded %23 stays encoded in location.href, which shows the query reached the page as
    // written.
    open("overlay-9-1-m0", "/overlay/?color=%23ff0000&size=80");
    EXPECT_EQ(eval("overlay-9-1-m0", "return location.href;").value_or(""), "\"vorlix://localhost/overlay/?color=%23ff0000&size=80\"");
}

}  // namespace
}  // namespace vorlix::testing
