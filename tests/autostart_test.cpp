// Launch at login: the autostart entry in a temporary config folder, through the commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>

#include "autostart.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::Answer;
using testing::kNull;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command line a desktop reads back from the entry's Exec key.
std::vector<std::string> exec_argv(const std::filesystem::path& entry) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec == nullptr || !g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return {};
    std::vector<std::string> out(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
    return out;
}

TEST(Autostart, EntryIsWrittenValidAndRemoved) {
    testing::TempDir dir;
    // A path with blanks and characters the Exec rules quote and escape.
    const std::filesystem::path exe = "/opt/My Apps/vor$lix \"q\" back\\slash/vorlix";
    const shell::LaunchAtLogin service(exe, {"--minimized"}, dir / "config" / "autostart");
    runtime::Runtime rt;
    AppStateSlot slot;
    Dispatcher dispatcher(rt, slot);
    commands::register_autostart_commands(dispatcher, service);
    auto call = [&](std::string name, nlohmann::json args = nlohmann::json::object()) {
        return testing::call_command(dispatcher, std::move(name), std::move(args));
    };

    EXPECT_EQ(call("get_autostart"), (Answer{true, "false"}));
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}), kNull);  // creates the folders too
    EXPECT_EQ(call("get_autostart"), (Answer{true, "true"}));
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}), kNull);  // again: replaced, not refused

    const auto entry = dir / "config" / "autostart" / "vorlix.desktop";
    const std::string text = read_file(entry);
    EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Vorlix\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nX-GNOME-Autostart-enabled=true\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nIcon=vorlix\n"));
    EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{exe.string(), "--minimized"}));
    const std::string validate = fmt::format("desktop-file-validate '{}' 2>&1", entry.string());
    FILE* out = popen(validate.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string complaints;
    char buf[256];
    while (fgets(buf, sizeof buf, out) != nullptr) complaints += buf;
    EXPECT_EQ(pclose(out), 0) << complaints;
    EXPECT_EQ(complaints, "");
    // Nothing is left behind from the atomic write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    EXPECT_EQ(call("set_autostart", {{"enabled", false}}), kNull);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(call("get_autostart"), (Answer{true, "false"}));
    EXPECT_EQ(call("set_autostart", {{"enabled", false}}), kNull);  // absent is success
    EXPECT_FALSE(call("set_autostart", {{"enabled", "yes"}}).resolved);
}

TEST(Autostart, ExecArgumentsFollowTheDesktopEntryRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/vorlix", "/usr/bin/vorlix"},
        {"--minimized", "--minimized"},
        {"/a b/c", "\"/a b/c\""},
        {"/a$b", "\"/a\\\\$b\""},       // quoted, $ escaped, and that backslash escaped again
        {"/a\\b", "\"/a\\\\\\\\b\""},   // a backslash: escaped for the quotes, then as a string
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/100%/v", "/100%%/v"},        // no field code
        {"", "\"\""},
    };
    for (const auto& [arg, written] : cases) {
        auto got = shell::exec_argument(arg);
        ASSERT_TRUE(got) << arg;
        EXPECT_EQ(*got, written) << arg;
    }
    EXPECT_FALSE(shell::exec_argument("/a\nb"));
}

TEST(Autostart, UnwritableFolderFailsAndUnreadableStateIsFalse) {
    testing::TempDir dir;
    // A plain file where the folder should be: nothing can be read or written under it.
    std::ofstream(dir / "config") << "x";
    const shell::LaunchAtLogin blocked("/usr/bin/vorlix", {"--minimized"}, dir / "config" / "autostart");
    const auto refused = commands::set_autostart(blocked, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "error");
    EXPECT_THAT(refused.error().message, ::testing::StartsWith("enable autostart: creating "));
    EXPECT_EQ(commands::get_autostart(blocked), "false");

    // A folder the user may not write into. Root ignores file modes, so the check runs as nobody.
    const auto folder = dir / "autostart";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const shell::LaunchAtLogin locked("/usr/bin/vorlix", {"--minimized"}, folder);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const auto answer = commands::set_autostart(locked, true);
        const std::string message = answer ? "ok" : answer.error().message;
        (void)!write(pipe_fds[1], message.data(), message.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_THAT(message, ::testing::StartsWith("enable autostart: writing "));
    EXPECT_THAT(message, ::testing::HasSubstr("Permission denied"));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace vorlix
