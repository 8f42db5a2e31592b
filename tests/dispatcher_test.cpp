// The command dispatcher: name lookup, argument decoding before any body runs, the
// error record and its conversions, and where each command runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "dispatcher.hpp"

namespace vorlix {
namespace {

using ::testing::HasSubstr;

// What a Responder's callback receives: whether the call was resolved or rejected, and the JSON
// text of the answer.
struct Answer {
    bool resolved;
    std::string json;
};

// A call whose answer arrives through a future.
struct PendingCall {
    Call call;
    std::future<Answer> answer;
};

// The promise is shared with the callback, which lives on inside the call after this returns; the
// future is taken first because the call is then moved out. Every call comes from the window
// "settings", which the "where" command reports back.
PendingCall make_call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // The Responder answers at most once (see its test), so set_value is never reached twice on
    // this promise.
    Call call{std::move(name), std::move(args), "settings",
              Responder([promise](bool resolved, std::string json) { promise->set_value({resolved, std::move(json)}); })};
    return {std::move(call), std::move(future)};
}

class DispatcherTest : public ::testing::Test {
protected:
    // runtime and slot are declared before the dispatcher, so both exist when it is built; the
    // slot is never set, so each command sees a null state.
    DispatcherTest() : dispatcher(runtime, slot) {
        // Arguments are decoded from the listed keys, in order, into the template's types before
        // the body runs; bodies_run counts the bodies that did run, so the rejection tests can
        // show none did.
        dispatcher.add<std::int64_t, bool>(
            "toggle_reminder", Runs::Task, {"id", "enabled"},
            [this](const CommandContext&, std::int64_t id, bool enabled) -> CommandResult {
                ++bodies_run;
                return fmt::format(R"({{"id":{},"enabled":{}}})", id, enabled);
            });
        // A whole struct decoded from the one key "new"; a field missing inside it is named in the
        // rejection.
        dispatcher.add<NewReminder>("create_reminder", Runs::Task, {"new"},
                                    [this](const CommandContext&, NewReminder r) -> CommandResult {
                                        ++bodies_run;
                                        return fmt::format(R"({{"name":"{}"}})", r.name);
                                    });
        // An optional argument: a missing key and a JSON null both reach the body as nullopt, and
        // the body then answers JSON null.
        dispatcher.add<NewGlowStyle, std::optional<std::string>>(
            "preview_glow_style", Runs::Task, {"style", "name"},
            [](const CommandContext&, NewGlowStyle, std::optional<std::string> name) -> CommandResult {
                return name ? "\"" + *name + "\"" : std::string(kNullResult);
            });
        // Fails with a chained error; only the outermost context, "loading reminder 4", reaches
        // the caller.
        dispatcher.add<>("failing", Runs::Task, {}, [](const CommandContext&) -> CommandResult {
            return std::unexpected(Error("disk I/O error").context("loading reminder 4"));
        });
        // Runs on the dispatching thread and reports the calling window and whether any state was
        // present.
        dispatcher.add<>("where", Runs::MainThread, {}, [](const CommandContext& ctx) -> CommandResult {
            return fmt::format(R"({{"window":"{}","state":{}}})", ctx.window, ctx.state != nullptr);
        });
    }

    // Blocks on the future, so it serves task and main-thread commands alike.
    Answer run(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto pending = make_call(std::move(name), std::move(args));
        dispatcher.dispatch(std::move(pending.call));
        return pending.answer.get();
    }

    // Two workers, the fewest that let the overlap test's two calls run at once.
    runtime::Runtime runtime{2};
    AppStateSlot slot;
    Dispatcher dispatcher;
    // Atomic because task bodies run on the runtime's worker threads.
    std::atomic<int> bodies_run{0};
};

// Lookup is exact: a change of case, a trailing space, a hyphen or an empty name all miss. The
// rejection is a plain JSON string, not an error record, and no body runs.
TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
    for (std::string name : {"Toggle_reminder", "toggle_reminder ", "toggle-reminder", "TOGGLE_REMINDER", "", "nope"}) {
        auto pending = make_call(name, {{"id", 1}, {"enabled", true}});
        EXPECT_FALSE(dispatcher.invoke_handler(pending.call)) << name;
        // The call stays with the caller, which answers it.
        dispatcher.dispatch(std::move(pending.call));
        const Answer answer = pending.answer.get();
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.json, nlohmann::json("Command " + name + " not found").dump()) << name;
    }
    EXPECT_EQ(bodies_run, 0);
}

// Each case lacks a key or holds one of the wrong type; the rejection names the key and the
// command, and no body runs. Where the decoder's own detail varies, only the prefix is matched.
TEST_F(DispatcherTest, BadArgumentsRejectBeforeTheBody) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string rejection;
    };
    const std::vector<Case> cases = {
        {"toggle_reminder", {{"id", 3}}, "invalid args `enabled` for command `toggle_reminder`: missing required key"},
        {"toggle_reminder", {{"enabled", true}}, "invalid args `id` for command `toggle_reminder`: missing required key"},
        {"toggle_reminder", {{"id", "3"}, {"enabled", true}},
         "invalid args `id` for command `toggle_reminder`: invalid type: string \"3\", expected i64"},
        {"toggle_reminder", {{"id", 3.5}, {"enabled", true}}, "invalid args `id` for command `toggle_reminder`"},
        {"toggle_reminder", {{"id", 3}, {"enabled", "true"}}, "invalid args `enabled` for command `toggle_reminder`"},
        {"toggle_reminder", {{"id", 3}, {"enabled", 1}}, "invalid args `enabled` for command `toggle_reminder`"},
        {"create_reminder", {{"new", {{"name", "x"}}}},
         "invalid args `new` for command `create_reminder`: missing field `cron_expr`"},
        {"create_reminder", nlohmann::json::array(), "invalid args `new` for command `create_reminder`"},
    };
    for (const auto& c : cases) {
        const Answer answer = run(c.command, c.args);
        EXPECT_FALSE(answer.resolved) << c.args.dump();
        const auto text = nlohmann::json::parse(answer.json);
        // Argument rejections are plain strings, unlike the {kind, message} record a failing body
        // answers.
        ASSERT_TRUE(text.is_string()) << "a plain text, not an error record: " << answer.json;
        EXPECT_THAT(text.get<std::string>(), HasSubstr(c.rejection));
    }
    EXPECT_EQ(bodies_run, 0);
}

TEST_F(DispatcherTest, DecodedArgumentsReachTheBody) {
    // Keys a command does not take are ignored.
    Answer a = run("toggle_reminder", {{"enabled", false}, {"id", 42}, {"extra", {1, 2}}});
    // Key order does not matter either: "enabled" comes before "id" here.
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.json, R"({"id":42,"enabled":false})");

    // These four keys are enough for NewGlowStyle to decode, as the three resolved calls show.
    const nlohmann::json style = {{"edges", {"top"}}, {"size_px", 80}, {"color", "#fff"}, {"opacity", 1}};
    EXPECT_EQ(run("preview_glow_style", {{"style", style}}).json, "null");
    EXPECT_EQ(run("preview_glow_style", {{"style", style}, {"name", nullptr}}).json, "null");
    EXPECT_EQ(run("preview_glow_style", {{"style", style}, {"name", "Tea"}}).json, "\"Tea\"");
    // A number where the optional string belongs is rejected, not taken as absent.
    EXPECT_FALSE(run("preview_glow_style", {{"style", style}, {"name", 5}}).resolved);
}

// A failure inside the body answers the {kind, message} record with only the outermost context,
// and the dispatcher stays ready for the next call.
TEST_F(DispatcherTest, BodyFailuresAnswerTheErrorRecordAndChangeNothing) {
    const Answer failed = run("failing");
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.json, R"({"kind":"error","message":"loading reminder 4"})");
    // The next call is handled as if nothing had happened.
    EXPECT_TRUE(run("toggle_reminder", {{"id", 1}, {"enabled", true}}).resolved);
}

// invoke_handler returns true once it has taken the call; for a main-thread command the body has
// already answered by then, so the future is ready without any wait.
TEST_F(DispatcherTest, MainThreadCommandsRunInsideTheDispatcher) {
    auto pending = make_call("where");
    ASSERT_TRUE(dispatcher.invoke_handler(pending.call));
    // Answered before invoke_handler returned.
    ASSERT_EQ(pending.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(pending.answer.get().json, R"({"window":"settings","state":false})");
}

// Each body waits at the latch until both have arrived, so the test hangs unless the two calls run
// at once on different workers; neither may run on the calling thread, and each answer still
// matches its own id.
TEST_F(DispatcherTest, TaskCommandsRunOnWorkersAndOverlap) {
    std::latch both_started(2);
    std::atomic<bool> on_caller_thread{false};
    const auto caller = std::this_thread::get_id();
    dispatcher.add<std::int64_t>("slow", Runs::Task, {"id"}, [&](const CommandContext&, std::int64_t id) -> CommandResult {
        if (std::this_thread::get_id() == caller) on_caller_thread = true;
        both_started.arrive_and_wait();  // deadlocks unless two calls run at once
        return std::to_string(id);
    });
    auto first = make_call("slow", {{"id", 1}});
    auto second = make_call("slow", {{"id", 2}});
    ASSERT_TRUE(dispatcher.invoke_handler(first.call));
    ASSERT_TRUE(dispatcher.invoke_handler(second.call));
    EXPECT_EQ(first.answer.get().json, "1");
    EXPECT_EQ(second.answer.get().json, "2");
    EXPECT_FALSE(on_caller_thread);
}

// Converting an Error keeps only its outermost text, under the kind "error". VX_TRY unwraps a
// value or returns its error converted; VX_CHECK does the same for a Result<void>.
TEST(CommandError, ConversionsKeepTheOutermostTextOnly) {
    const Error chained = Error("no such table: reminders").context("loading reminder 7");
    EXPECT_EQ(CommandError(chained), (CommandError{"error", "loading reminder 7"}));
    EXPECT_EQ(CommandError(Error("database is locked")), (CommandError{"error", "database is locked"}));
    // A body passes on the failure of a call it wraps as the core does, with VX_TRY and VX_CHECK.
    const auto body = [](Result<int> step, Result<void> check) -> CommandResult {
        VX_TRY(const int n, std::move(step));
        VX_CHECK(std::move(check));
        return std::to_string(n);
    };
    EXPECT_EQ(body(7, {}).value(), "7");
    EXPECT_EQ(body(std::unexpected(chained), {}).error(), (CommandError{"error", "loading reminder 7"}));
    EXPECT_EQ(body(7, fail("could not open")).error(), (CommandError{"error", "could not open"}));
    EXPECT_EQ(command_error_to_value({"InvalidUrl", "invalid url: \"a\"\\b\n"}),
              R"({"kind":"InvalidUrl","message":"invalid url: \"a\"\\b\n"})");
}

// The first answer wins and the reject after it is dropped; a Responder destroyed without
// answering rejects by itself, so a dropped call still gets an answer.
TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
    std::vector<Answer> answers;
    {
        Responder r([&](bool ok, std::string json) { answers.push_back({ok, std::move(json)}); });
        r.resolve("1");
        r.reject("2");
    }
    {
        Responder dropped([&](bool ok, std::string json) { answers.push_back({ok, std::move(json)}); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].resolved);
    EXPECT_EQ(answers[0].json, "1");
    EXPECT_FALSE(answers[1].resolved);
}

// A JSON text nested `levels` deep around `inner`: [[[…]]].
std::string nested(std::size_t levels, std::string_view inner = "1") {
    // For example nested(2) gives "[[1]]".
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

std::string message_with_value(std::string_view value) {
    // The fixed text before the value is 47 characters, so the value starts at byte 47 counting
    // from 0, as the refusals below report.
    return std::string(R"({"cmd":"set_setting","args":{"key":"k","value":)") + std::string(value) + "}}";
}

// A page's message as the bridge reads it: bounded in size and depth before any value is
// built or copied, and the bad value named.
TEST(BridgeMessage, RefusalsNameWhatIsWrong) {
    constexpr std::string_view kExpected = "invalid bridge message: expected the JSON text of {cmd, args}";
    // The message's object and its args take two of the 64 levels.
    ASSERT_TRUE(parse_bridge_message(message_with_value(nested(62))));
    // An unclosed run of 100000 brackets is refused for its depth, not as bad syntax, so depth is
    // checked while reading. Offsets follow from byte 47: in "[1, nan]" nan sits at 51, in "1 2"
    // the stray 2 at 49. The long case is the 1048576 x's plus two quotes, 47 bytes before and
    // "}}" after: 1048627 in all.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {message_with_value(nested(63)), std::string(kExpected) + ": nested deeper than 64 levels"},
        {message_with_value(nested(100000)), std::string(kExpected) + ": nested deeper than 64 levels"},
        {R"({"cmd":"emit","args":{"payload":)" + std::string(100000, '['),
         std::string(kExpected) + ": nested deeper than 64 levels"},
        {message_with_value("NaN"), std::string(kExpected) + ": NaN at byte 47 is not a JSON value"},
        {message_with_value("Infinity"), std::string(kExpected) + ": Infinity at byte 47 is not a JSON value"},
        {message_with_value("-Infinity"), std::string(kExpected) + ": -Infinity at byte 47 is not a JSON value"},
        {message_with_value("[1, nan]"), std::string(kExpected) + ": nan at byte 51 is not a JSON value"},
        {message_with_value("1e400"),
         std::string(kExpected) + ": the number 1e400 at byte 47 is out of the range of a double"},
        {message_with_value("-2.5e308"),
         std::string(kExpected) + ": the number -2.5e308 at byte 47 is out of the range of a double"},
        {message_with_value("1 2"), std::string(kExpected) + ": not JSON: syntax error at byte 49"},
        {"[1,2]", std::string(kExpected)},
        {R"({"args":{}})", "invalid bridge message: no command name"},
        {R"({"cmd":"x","args":[1]})", "invalid bridge message: the arguments of x are not an object"},
        {message_with_value('"' + std::string(kMaxBridgeMessageBytes, 'x') + '"'),
         "invalid bridge message: 1048627 bytes, more than the 1048576 (1 MiB) a message may hold"},
    };
    // ASSERT_FALSE comes first, so error() is read only from a failed parse.
    for (const auto& c : cases) {
        const auto parsed = parse_bridge_message(c.text);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
    const auto read = parse_bridge_message(message_with_value("[1e308, -0.5, \"\u00fc\"]"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cmd, "set_setting");
    EXPECT_EQ(read->args, nlohmann::json::parse(R"({"key":"k","value":[1e308,-0.5,"ü"]})"));
}

}  // namespace
}  // namespace vorlix
