// `check_for_updates` and `install_update` as a page calls them, against a real HTTPS update
// server, with the shell's restart observed on a stand-in shell: their answers, and that a
// slow server holds neither the workers nor the quit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "commands/reminders.hpp"
#include "update/commands.hpp"
#include "overlay/state.hpp"
#include "scheduler/signal.hpp"
#include "fake_shell.hpp"
#include "release_site.hpp"
#include "support.hpp"

namespace vorlix::update {
namespace {

using ::testing::ElementsAre;
using testing::Answer;
using testing::call_command;
using testing::kInstalled;
using testing::kManifestPath;
using testing::kNull;

// Each pair maps an RFC 3339 text to what pub_date_text writes for it. The output stays in the
// parsed offset instead of converting to UTC. The hour loses its leading zero, and trailing
// fraction zeros are trimmed (".250" becomes ".25", ".1000" becomes ".1"). The offset gains a
// seconds field, a lowercase "z" reads as +00:00:00, and year 0999 keeps four digits.
TEST(PubDateText, WritesTheDateInItsOwnOffset) {
    const std::pair<std::string_view, std::string_view> dates[] = {
        {"2024-05-01T09:30:00Z", "2024-05-01 9:30:00.0 +00:00:00"},
        {"2024-05-01T00:05:03.250+02:00", "2024-05-01 0:05:03.25 +02:00:00"},
        {"2023-12-31T23:59:59.123456789-05:30", "2023-12-31 23:59:59.123456789 -05:30:00"},
        {"2024-02-29T12:00:00.1000z", "2024-02-29 12:00:00.1 +00:00:00"},
        {"0999-01-02T03:04:05.000000001+14:00", "0999-01-02 3:04:05.000000001 +14:00:00"},
    };
    for (const auto& [rfc3339, text] : dates) {
        const auto parsed = parse_rfc3339_with_offset(rfc3339);
        // An ASSERT failure returns from the whole test, so the dates after a failing one go
        // unchecked. That is still better than dereferencing an empty result on the next line.
        ASSERT_TRUE(parsed) << rfc3339;
        EXPECT_EQ(pub_date_text(*parsed), text) << rfc3339;
    }
}

// Members are initialised in declaration order, so dispatcher is built after runtime and slot, and
// service after shell and site. site.options() is read only once site exists, so reordering these
// fields would break construction.
class UpdateCommandsTest : public ::testing::Test {
protected:
    testing::ReleaseSite site;
    testing::FakeShell shell;
    runtime::Runtime runtime{2};
    AppStateSlot slot;
    Dispatcher dispatcher{runtime, slot};
    UpdateService service{shell, site.options()};

    // Registration happens in the constructor so that every TEST_F using this fixture's dispatcher
    // can call both update commands.
    UpdateCommandsTest() { register_update_commands(dispatcher, service); }

    // Builds the JSON text of a rejected answer. nlohmann::json keeps object keys sorted, so
    // "kind" always precedes "message", and answers can be compared as whole strings.
    static std::string error(std::string_view kind, std::string_view message) {
        return nlohmann::json{{"kind", kind}, {"message", message}}.dump();
    }
    // Checks three things: the installed program still holds kInstalled, the install folder holds
    // nothing beside it (no partial download), and the shell was never asked to restart.
    void expect_untouched() const {
        EXPECT_EQ(testing::read_file(site.target), kInstalled);
        EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
        EXPECT_THAT(shell.requests_now(), ::testing::Not(::testing::Contains("restart")));
    }
};

TEST_F(UpdateCommandsTest, NoNewerReleaseKeepsTheCurrentVersion) {
    // Build metadata does not count toward precedence, so "1.0.0+rebuilt" equals the running 1.0.0
    // and nothing is offered. As a result, every field but current_version is null.
    site.publish("1.0.0+rebuilt", "same program");
    const Answer expected{
        true,
        R"({"current_version":"1.0.0","latest_version":null,"update_available":false,"notes":null,"pub_date":null})"};
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"), expected);
}

TEST_F(UpdateCommandsTest, AnOfferedReleaseIsDescribed) {
    auto manifest = site.publish("1.2.0-rc.1", "new program");
    // The first answer comes before notes or a date are published, so both are null.
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"),
              (Answer{true, R"({"current_version":"1.0.0","latest_version":"1.2.0-rc.1","update_available":true,)"
                            R"("notes":null,"pub_date":null})"}));

    // The embedded quotes must come back JSON-escaped. The +02:00 date must come back in
    // pub_date_text's form, still at +02:00 and with ".5" as its fraction.
    manifest["notes"] = "Faster \"glows\"";
    manifest["pub_date"] = "2024-05-01T09:30:00.5+02:00";
    site.serve_manifest(manifest);
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"),
              (Answer{true, R"({"current_version":"1.0.0","latest_version":"1.2.0-rc.1","update_available":true,)"
                            R"("notes":"Faster \"glows\"","pub_date":"2024-05-01 9:30:00.5 +02:00:00"})"}));
}

TEST_F(UpdateCommandsTest, AnUnreachableServerIsLoggedOnlyByTheCheck) {
    // A separate dispatcher and service are built around an endpoint nobody answers, sharing the
    // fixture's runtime and slot, so the fixture's own service stays untouched.
    auto options = site.options();
    options.endpoints = {testing::unreachable_url(kManifestPath)};
    Dispatcher unreachable(runtime, slot);
    UpdateService unreachable_service(shell, options);
    register_update_commands(unreachable, unreachable_service);
    // curl's text carries the milliseconds the attempt took, so only its beginning is fixed.
    const std::string fetch_failed = "Could not fetch " + options.endpoints[0] + ": ";
    // Checks that the answer is a rejection whose JSON is an object of exactly two keys. It
    // returns kind and message, with empty strings when a key is absent, so each block below can
    // compare them.
    auto rejection = [](const Answer& answer) {
        EXPECT_FALSE(answer.resolved) << answer;
        const auto record = nlohmann::json::parse(answer.json, nullptr, false);
        EXPECT_TRUE(record.is_object() && record.size() == 2) << answer;
        return std::pair{record.value("kind", ""), record.value("message", "")};
    };

    {
        // The filter silences everything except warnings from the update command target, so the
        // failed check's one warning is the only line expected.
        testing::LogCapture log("off,vorlix_lib::commands::updates=warn");
        const auto [kind, message] = rejection(call_command(unreachable, "check_for_updates"));
        EXPECT_EQ(kind, "UpdateCheck");
        EXPECT_THAT(message, ::testing::StartsWith(fetch_failed));
        EXPECT_THAT(log.messages(), ElementsAre(" WARN update check failed: " + message));
    }
    {
        // Even at trace level the failed install logs nothing. The same fetch failure is only sent
        // back as kind "Network", where the check used "UpdateCheck".
        testing::LogCapture log("trace");
        const auto [kind, message] = rejection(call_command(unreachable, "install_update"));
        EXPECT_EQ(kind, "Network");
        EXPECT_THAT(message, ::testing::StartsWith(fetch_failed));
        EXPECT_THAT(log.messages(), ElementsAre());
    }
    expect_untouched();
}

TEST_F(UpdateCommandsTest, AnUnusableConfigurationFailsBoth) {
    // "not a key" fails at base64 decoding. Both commands answer UpdaterInit, and no request
    // reaches the server, since no updater can be built.
    auto options = site.options();
    options.pubkey = "not a key";
    Dispatcher broken(runtime, slot);
    UpdateService broken_service(shell, options);
    register_update_commands(broken, broken_service);
    for (const char* command : {"check_for_updates", "install_update"}) {
        EXPECT_EQ(call_command(broken, command),
                  (Answer{false, error("UpdaterInit", "The update public key is not valid base64")}))
            << command;
    }
    EXPECT_TRUE(site.server.requests().empty());
}

TEST_F(UpdateCommandsTest, InstallWithNothingNewerDoesNothing) {
    // 0.9.0 is older than the running 1.0.0. The install therefore resolves with null after
    // fetching only the manifest, and the package is never requested.
    site.publish("0.9.0", "older program");
    EXPECT_EQ(call_command(dispatcher, "install_update"), kNull);
    ASSERT_EQ(site.server.requests().size(), 1u) << "the manifest only";
    expect_untouched();
}

TEST_F(UpdateCommandsTest, AFailedInstallAnswersInstall) {
    // The fourth argument gives other bytes to sign than those served, so the downloaded package
    // fails verification after it arrives.
    site.publish("1.1.0", "tampered program", false, "new program");
    EXPECT_EQ(call_command(dispatcher, "install_update"),
              (Answer{false, error("Install", "The update package does not match its signature")}));
    expect_untouched();

    site.publish("1.1.0", "new program");
    // Routing the package path after publish replaces the package that publish served, so only the
    // download fails, while the manifest still offers 1.1.0.
    site.server.route(std::string(testing::kPackagePath), {404, {}, "gone"});
    EXPECT_EQ(call_command(dispatcher, "install_update"),
              (Answer{false, error("Install", "Download request failed with status: 404")}));
    expect_untouched();
}

TEST_F(UpdateCommandsTest, ASuccessfulInstallReplacesTheProgramAndRestarts) {
    site.publish("1.1.0", "#!/bin/sh\necho 1.1.0\n");
    testing::LogCapture log;
    // The stand-in shell's restart comes back, where the real one starts the program afresh.
    EXPECT_EQ(call_command(dispatcher, "install_update"), kNull);
    EXPECT_EQ(testing::read_file(site.target), "#!/bin/sh\necho 1.1.0\n");
    struct stat st {};
    ASSERT_EQ(::stat(site.target.c_str(), &st), 0);
    // Masking with 07777 also covers the setuid, setgid and sticky bits, so the replaced file must
    // have exactly 0755 and no extra bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
    EXPECT_THAT(shell.requests_now(), ElementsAre("restart"));
    EXPECT_THAT(log.messages(), ElementsAre(" INFO installed version 1.1.0, restarting"));
}

TEST_F(UpdateCommandsTest, ABuildWithoutAnEndpointContactsNoHost) {
    // With the endpoint list emptied, both commands are refused with UpdaterInit before any
    // network use. The trace-level capture proves nothing is logged either.
    auto options = site.options();
    options.endpoints.clear();
    Dispatcher unset(runtime, slot);
    UpdateService unset_service(shell, options);
    register_update_commands(unset, unset_service);
    testing::LogCapture log("trace");
    for (const char* command : {"check_for_updates", "install_update"})
        EXPECT_EQ(call_command(unset, command), (Answer{false, error("UpdaterInit", "Updates are not set up in this build.")}))
            << command;
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_THAT(log.messages(), ElementsAre());
}

// Calls a command as the page does, without waiting: its answer, once there.
std::future<Answer> dispatch(Dispatcher& dispatcher, std::string name) {
    // The promise lives in a shared_ptr captured by the callback. The callback may run on a worker
    // after this function has returned, and it must still reach a live promise then.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    // The arguments are an empty JSON object. The future resolves once the command answers,
    // through Responder's (resolved, json) callback.
    dispatcher.dispatch(Call{std::move(name), nlohmann::json::object(), "settings",
                             Responder([answer](bool resolved, std::string json) {
                                 answer->set_value(Answer{resolved, std::move(json)});
                             })});
    return future;
}

// Before, each check held a worker for as long as the server trickled (more than 150 s), so
// four checks left `list_reminders` unanswered.
TEST_F(UpdateCommandsTest, HungChecksJoinOneRequestAndHoldNoWorker) {
    using namespace std::chrono_literals;
    // A real database and app state are set up so that list_reminders can answer during the hung
    // checks. Without them it would fail, and the timing below would measure nothing.
    testing::TempDir data;
    auto pool = testing::open_db(data.path());
    auto [tx, rx] = scheduler::signal_channel();
    ASSERT_TRUE(shell.state_slot().set(std::make_shared<const AppState>(
        AppState{pool, overlay::OverlayState::create(), std::move(tx), std::make_shared<overlay::RecentDismissals>()})));
    Dispatcher page(runtime, shell.state_slot());
    auto options = site.options();
    // A 2 s deadline for checks keeps the test short. Each hung call ends with the deadline's
    // error.
    options.check_timeout = 2s;
    UpdateService slow(shell, options);
    register_update_commands(page, slow);
    commands::register_reminder_commands(page, runtime, shell);

    site.publish("1.1.0", "new program");
    auto manifest = site.release("1.1.0", site.server.url(testing::kPackagePath), "c2ln");
    // The manifest is served at one byte a second, so a whole answer would take far longer than
    // the 2 s deadline.
    site.server.route(std::string(kManifestPath), {200, {}, manifest.dump(), false, 1s});
    const std::string expired =
        "Could not fetch " + site.server.url(kManifestPath) + ": the update check did not finish within 2 s";

    for (const auto& [command, kind] : {std::pair{"check_for_updates", "UpdateCheck"}, std::pair{"install_update", "Network"}}) {
        const auto requests_before = site.server.requests().size();
        std::vector<std::future<Answer>> answers;
        // Four calls are dispatched without waiting, more than the runtime's worker count if each
        // held one.
        for (int i = 0; i < 4; ++i) answers.push_back(dispatch(page, command));
        // Exactly one new request must appear, because the four concurrent calls share a single
        // fetch of the manifest.
        ASSERT_TRUE(testing::eventually([&] { return site.server.requests().size() == requests_before + 1; })) << command;

        const auto asked = std::chrono::steady_clock::now();
        const Answer listed = call_command(page, "list_reminders");
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(listed.resolved && nlohmann::json::parse(listed.json, nullptr, false).is_array())
            << command << ": " << listed;
        // Taking under 1 s while four calls hang shows the waiting calls hold no worker that
        // list_reminders would need.
        EXPECT_LT(took, 1s) << command;
        std::printf("list_reminders during four hung %s: %.1f ms\n", command,
                    std::chrono::duration<double, std::milli>(took).count());

        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << command;
            // All four futures resolve with the same deadline text, since they share the one
            // request. Only the kind differs by command.
            EXPECT_EQ(answer.get(), (Answer{false, error(kind, expired)})) << command;
        }
        // The count is checked again after every answer has arrived, so no caller retried on its
        // own.
        EXPECT_EQ(site.server.requests().size(), requests_before + 1) << command << ": one request on the wire";
    }
    expect_untouched();
}

// Quitting while a download hangs: the service stops at once, the partial file goes, and a
// call afterwards is refused.
TEST_F(UpdateCommandsTest, StoppingEndsAHungDownloadAtOnceAndRemovesThePartialFile) {
    using namespace std::chrono_literals;
    site.publish("1.1.0", std::string(64 * 1024, 'x'));
    // The package is served at one byte a second, so the download is certain to still be running
    // when stop() is called.
    site.server.route(std::string(testing::kPackagePath), {200, {}, std::string(64 * 1024, 'x'), false, 1s});
    auto installing = dispatch(dispatcher, "install_update");
    ASSERT_TRUE(testing::eventually([&] { return site.server.requests().size() == 2; })) << "manifest and package";
    // Two entries mean the program and the partial download file beside it, so the download is
    // mid-write before the stop.
    ASSERT_TRUE(testing::eventually([&] { return site.install_dir_entries().size() == 2; })) << "the partial file";

    const auto asked = std::chrono::steady_clock::now();
    service.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    // stop() must return within 1 s even though the transfer would run for hours at this pace.
    EXPECT_LT(took, 1s);
    std::printf("stop with a hung download: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    ASSERT_EQ(installing.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(installing.get(),
              (Answer{false, error("Install", "Could not fetch " + site.server.url(testing::kPackagePath) +
                                                  ": the program is quitting")}));
    expect_untouched();
    // After stop() the dispatcher refuses new calls with a JSON string, not a kind/message object.
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"), (Answer{false, R"("Vorlix is quitting")"}));
}

TEST_F(UpdateCommandsTest, AStartRemovesWhatAKilledInstallLeft) {
    const testing::TempDir dir;
    auto options = site.options();
    // The target lives in a fresh folder, so only the files written here are candidates for
    // removal.
    options.target = dir / "vorlix";
    testing::write_file(*options.target, kInstalled);
    // This name has the pattern of an unfinished update file and is removed. "vorlix.bak" does not
    // match the pattern and is kept.
    testing::write_file(dir / ".vorlix-update-Q1w2E3", std::string(4096, 'x'));
    testing::write_file(dir / "vorlix.bak", "kept");
    testing::LogCapture log("info");
    UpdateService started(shell, options);
    started.remove_leftovers();
    const std::string removed = " INFO removed 1 unfinished update file(s) beside " + options.target->string();
    // The log is polled rather than read once, since the removal's log line may arrive after
    // remove_leftovers returns.
    ASSERT_TRUE(testing::eventually([&] { return log.messages() == std::vector<std::string>{removed}; }));
    EXPECT_FALSE(std::filesystem::exists(dir / ".vorlix-update-Q1w2E3"));
    EXPECT_TRUE(std::filesystem::exists(dir / "vorlix.bak"));
}

}  // namespace
}  // namespace vorlix::update
