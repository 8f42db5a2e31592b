// `check_for_updates` and `install_update` as a page calls them, against a real HTTPS update
// server, with the shell's restart observed on a stand-in shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/updates.hpp"
#include "fake_shell.hpp"
#include "release_site.hpp"
#include "support.hpp"

namespace vorlix::commands {
namespace {

using ::testing::ElementsAre;
using testing::Answer;
using testing::call_command;
using testing::kInstalled;
using testing::kManifestPath;
using testing::kNull;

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
        ASSERT_TRUE(parsed) << rfc3339;
        EXPECT_EQ(pub_date_text(*parsed), text) << rfc3339;
    }
}

class UpdateCommandsTest : public ::testing::Test {
protected:
    testing::ReleaseSite site;
    testing::FakeShell shell;
    runtime::Runtime runtime{2};
    AppStateSlot slot;
    Dispatcher dispatcher{runtime, slot};

    void use(shell::UpdaterOptions options) { register_update_commands(dispatcher, shell, std::move(options)); }

    UpdateCommandsTest() { use(site.options()); }

    static std::string error(std::string_view kind, std::string_view message) {
        return nlohmann::json{{"kind", kind}, {"message", message}}.dump();
    }
    void expect_untouched() const {
        EXPECT_EQ(testing::read_file(site.target), kInstalled);
        EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
        EXPECT_THAT(shell.requests_now(), ::testing::Not(::testing::Contains("restart")));
    }
};

TEST_F(UpdateCommandsTest, NoNewerReleaseKeepsTheCurrentVersion) {
    site.publish("1.0.0+rebuilt", "same program");
    const Answer expected{
        true,
        R"({"current_version":"1.0.0","latest_version":null,"update_available":false,"notes":null,"pub_date":null})"};
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"), expected);
}

TEST_F(UpdateCommandsTest, AnOfferedReleaseIsDescribed) {
    auto manifest = site.publish("1.2.0-rc.1", "new program");
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"),
              (Answer{true, R"({"current_version":"1.0.0","latest_version":"1.2.0-rc.1","update_available":true,)"
                            R"("notes":null,"pub_date":null})"}));

    manifest["notes"] = "Faster \"glows\"";
    manifest["pub_date"] = "2024-05-01T09:30:00.5+02:00";
    site.serve_manifest(manifest);
    EXPECT_EQ(call_command(dispatcher, "check_for_updates"),
              (Answer{true, R"({"current_version":"1.0.0","latest_version":"1.2.0-rc.1","update_available":true,)"
                            R"("notes":"Faster \"glows\"","pub_date":"2024-05-01 9:30:00.5 +02:00:00"})"}));
}

TEST_F(UpdateCommandsTest, AnUnreachableServerIsLoggedOnlyByTheCheck) {
    auto options = site.options();
    options.endpoints = {testing::unreachable_url(kManifestPath)};
    Dispatcher unreachable(runtime, slot);
    register_update_commands(unreachable, shell, options);
    // curl's text carries the milliseconds the attempt took, so only its beginning is fixed.
    const std::string fetch_failed = "Could not fetch " + options.endpoints[0] + ": ";
    auto rejection = [](const Answer& answer) {
        EXPECT_FALSE(answer.resolved) << answer;
        const auto record = nlohmann::json::parse(answer.json, nullptr, false);
        EXPECT_TRUE(record.is_object() && record.size() == 2) << answer;
        return std::pair{record.value("kind", ""), record.value("message", "")};
    };

    {
        testing::LogCapture log("off,vorlix_lib::commands::updates=warn");
        const auto [kind, message] = rejection(call_command(unreachable, "check_for_updates"));
        EXPECT_EQ(kind, "UpdateCheck");
        EXPECT_THAT(message, ::testing::StartsWith(fetch_failed));
        EXPECT_THAT(log.messages(), ElementsAre(" WARN update check failed: " + message));
    }
    {
        testing::LogCapture log("trace");
        const auto [kind, message] = rejection(call_command(unreachable, "install_update"));
        EXPECT_EQ(kind, "Network");
        EXPECT_THAT(message, ::testing::StartsWith(fetch_failed));
        EXPECT_THAT(log.messages(), ElementsAre());
    }
    expect_untouched();
}

TEST_F(UpdateCommandsTest, AnUnusableConfigurationFailsBoth) {
    auto options = site.options();
    options.pubkey = "not a key";
    Dispatcher broken(runtime, slot);
    register_update_commands(broken, shell, options);
    for (const char* command : {"check_for_updates", "install_update"}) {
        EXPECT_EQ(call_command(broken, command),
                  (Answer{false, error("UpdaterInit", "The update public key is not valid base64")}))
            << command;
    }
    EXPECT_TRUE(site.server.requests().empty());
}

TEST_F(UpdateCommandsTest, InstallWithNothingNewerDoesNothing) {
    site.publish("0.9.0", "older program");
    EXPECT_EQ(call_command(dispatcher, "install_update"), kNull);
    ASSERT_EQ(site.server.requests().size(), 1u) << "the manifest only";
    expect_untouched();
}

TEST_F(UpdateCommandsTest, AFailedInstallAnswersInstall) {
    site.publish("1.1.0", "tampered program", false, "new program");
    EXPECT_EQ(call_command(dispatcher, "install_update"),
              (Answer{false, error("Install", "The update package does not match its signature")}));
    expect_untouched();

    site.publish("1.1.0", "new program");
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
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(site.install_dir_entries(), ElementsAre("vorlix"));
    EXPECT_THAT(shell.requests_now(), ElementsAre("restart"));
    EXPECT_THAT(log.messages(), ElementsAre(" INFO installed version 1.1.0, restarting"));
}

}  // namespace
}  // namespace vorlix::commands
