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

#include <gio/gdesktopappinfo.h>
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

// What desktop-file-validate says of the entry; empty when it has nothing to say.
std::string validation_complaints(const std::filesystem::path& entry) {
    FILE* out = popen(fmt::format("desktop-file-validate '{}' 2>&1; echo $?", entry.string()).c_str(), "r");
    std::string text;
    char buf[256];
    while (out != nullptr && fgets(buf, sizeof buf, out) != nullptr) text += buf;
    if (out != nullptr) pclose(out);
    return text == "0\n" ? "" : text;
}

// Every kind of path the Exec rules treat apart, as a login would use it: GLib's launcher
// loads the written entry and starts it, and a recording program at that path notes how it
// was started.
TEST(Autostart, EveryPathOfTheEscapingRulesIsLoadedAndLaunched) {
    testing::TempDir dir;
    const auto record = dir / "record";
    const std::string folders[] = {
        "plain",        "with space",     "dollar$sign",    "double\"quote", "single'quote",
        "back\\slash", "back`tick",     "100%",           "100% sure",     "%%twice",
        "a;b&c|d",      "<a>~b*c?d#e(f)", "Ünïcødé ✓",      "mixed $ \\ \" ` % end",
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const auto exe = dir / folder / "vorlix";
        std::filesystem::create_directories(exe.parent_path());
        std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << "'\n";
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        const shell::LaunchAtLogin service(exe, {"--minimized"}, dir / "autostart");
        ASSERT_TRUE(service.enable());
        EXPECT_EQ(validation_complaints(service.entry_path()), "");

        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(service.entry_path().c_str());
        ASSERT_NE(info, nullptr) << read_file(service.entry_path());
        std::filesystem::remove(record);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
        ASSERT_TRUE(testing::eventually([&] { return read_file(record).ends_with("\n--minimized\n"); }))
            << read_file(service.entry_path());
        EXPECT_EQ(read_file(record), exe.string() + "\n--minimized\n");
    }
}

// A path no desktop entry can hold is refused, and the entry there before stays as it was.
TEST(Autostart, PathsNoEntryCanHoldAreRefused) {
    testing::TempDir dir;
    const auto folder = dir / "autostart";
    ASSERT_TRUE(shell::LaunchAtLogin("/usr/bin/vorlix", {"--minimized"}, folder).enable());
    const std::string before = read_file(folder / "vorlix.desktop");
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/caf\xE9/vorlix",  // Latin-1, as an old file system may name it
         "enable autostart: the program's path: the argument \"/opt/caf\xEF\xBF\xBD/vorlix\" is not UTF-8 text, "
         "which a desktop entry cannot hold"},
        {"/opt/line\nbreak/vorlix",
         "enable autostart: the program's path: the argument \"/opt/line\nbreak/vorlix\" holds a control character"},
    };
    for (const auto& [exe, message] : cases) {
        const auto refused = commands::set_autostart(shell::LaunchAtLogin(exe, {"--minimized"}, folder), true);
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error(), (CommandError{"error", message}));
    }
    EXPECT_EQ(read_file(folder / "vorlix.desktop"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// The XDG rule: a relative $XDG_CONFIG_HOME is ignored, as an empty one is.
TEST(Autostart, TheFolderFollowsTheXdgRules) {
    testing::TempDir dir;
    testing::EnvGuard env;
    env.set("HOME", dir.path().c_str());
    const std::pair<const char*, std::filesystem::path> cases[] = {
        {nullptr, dir / ".config" / "autostart"},
        {"", dir / ".config" / "autostart"},
        {"relative/config", dir / ".config" / "autostart"},
        {".", dir / ".config" / "autostart"},
        {"/etc/xdg-of-mine", "/etc/xdg-of-mine/autostart"},
    };
    for (const auto& [value, folder] : cases) {
        env.set("XDG_CONFIG_HOME", value);
        EXPECT_EQ(shell::LaunchAtLogin::user_folder(), folder) << (value ? value : "unset");
    }
}

// What a login would do decides: a link to nothing starts nothing, a link to an entry does.
TEST(Autostart, ALinkCountsOnlyWhenItLeadsToAnEntry) {
    testing::TempDir dir;
    const auto folder = dir / "autostart";
    std::filesystem::create_directories(folder);
    const auto entry = folder / "vorlix.desktop";
    const shell::LaunchAtLogin service("/usr/bin/vorlix", {"--minimized"}, folder);
    std::filesystem::create_symlink(dir / "gone.desktop", entry);
    EXPECT_EQ(commands::get_autostart(service), "false");

    std::filesystem::create_directory(dir / "a-folder.desktop");
    std::filesystem::remove(entry);
    std::filesystem::create_symlink(dir / "a-folder.desktop", entry);
    EXPECT_EQ(commands::get_autostart(service), "false");

    ASSERT_TRUE(shell::LaunchAtLogin("/usr/bin/vorlix", {"--minimized"}, dir.path()).enable());
    std::filesystem::remove(entry);
    std::filesystem::create_symlink(dir / "vorlix.desktop", entry);
    EXPECT_EQ(commands::get_autostart(service), "true");

    // Enabling over a link to nothing writes the entry in its place.
    std::filesystem::remove(entry);
    std::filesystem::create_symlink(dir / "gone.desktop", entry);
    ASSERT_EQ(commands::set_autostart(service, true), "null");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
    EXPECT_EQ(commands::get_autostart(service), "true");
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
