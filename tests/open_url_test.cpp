// `open_url` through the real dispatcher, with a stand-in `xdg-open` first on PATH that
// records its process id and arguments: the opener gets the one normalised link, nothing
// is started for a rejected link, and no child is left to the program: the opener is
// handed to the system, which reaps it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "commands/open.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::Answer;
using testing::EnvGuard;
using testing::eventually;
using testing::kNull;
using testing::TempDir;

// One opener run: the pid comes from the record's file name, and the arguments from its
// NUL-separated contents.
struct Started {
    pid_t pid = 0;
    std::vector<std::string> args;
};

// The rejection the dispatcher is expected to answer: unresolved, with the command error turned
// into a value by command_error_to_value.
Answer rejection(std::string kind, std::string message) {
    return Answer{false, command_error_to_value(CommandError{std::move(kind), std::move(message)})};
}

// The state letter comes after the last ") ", because the command name in parentheses may itself
// contain ") ". If the stat file cannot be read, `rfind` finds nothing and the result is false. A
// zombie ('Z') counts as not running.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state = text.rfind(") ");
    return state != std::string::npos && text.at(state + 2) != 'Z';
}

// The process's parent, 0 once it has gone.
pid_t parent_of(pid_t pid) {
    // In /proc stat the parent pid is the field after the state letter, so the letter is read and
    // skipped before it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state = text.rfind(") ");
    if (state == std::string::npos) return 0;
    std::istringstream rest(text.substr(state + 2));
    char code = 0;
    pid_t ppid = 0;
    rest >> code >> ppid;
    return ppid;
}

// Children of this process, zombies included: none may stay behind, or they pile up for
// the life of the program.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    // Every thread lists its own children, so all tasks are read to catch a child started from any
    // runtime thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    return out;
}

class OpenUrl : public ::testing::Test {
protected:
    OpenUrl() {
        commands::register_open_commands(dispatcher);
        const char* path = std::getenv("PATH");
        env.set("PATH", (bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }

    // The stand-in writes "<pid>" in the record folder, each argument ended by a NUL, then
    // runs `then` in its own place (same process id).
    void install_opener(const std::filesystem::path& dir, std::string_view then = "exit 0", mode_t mode = 0755) {
        // The record is written as "<pid>.tmp" and then renamed, so started() never reads a
        // half-written record; it skips ".tmp" files. `$$` is the script's own pid.
        const auto file = dir / "xdg-open";
        std::ofstream(file) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << (records / "$$.tmp") << " && /bin/mv "
                            << (records / "$$.tmp") << ' ' << (records / "$$") << "\n"
                            << then << "\n";
        // The mode lets a test install a copy that cannot be run, such as 0644.
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
    }

    std::vector<Started> started() const {
        std::vector<Started> out;
        for (const auto& entry : std::filesystem::directory_iterator(records.path())) {
            if (entry.path().extension() == ".tmp") continue;
            Started s{static_cast<pid_t>(std::stol(entry.path().filename().string())), {}};
            std::ifstream in(entry.path());
            for (std::string arg; std::getline(in, arg, '\0');) s.args.push_back(arg);
            out.push_back(std::move(s));
        }
        return out;
    }

    // The one opener that has recorded itself since the records were last cleared.
    std::optional<Started> wait_for_opener() {
        std::vector<Started> seen;
        // Polls until at least one record appears, then expects exactly one. It clears the folder
        // so the next link starts with no records.
        if (!eventually([&] { return !(seen = started()).empty(); })) return std::nullopt;
        EXPECT_EQ(seen.size(), 1u);
        for (const auto& entry : std::filesystem::directory_iterator(records.path()))
            std::filesystem::remove(entry.path());
        return seen.front();
    }

    runtime::Runtime runtime{2};
    AppStateSlot slot;
    Dispatcher dispatcher{runtime, slot};
    // `bin` and `records` are built before the constructor body puts `bin` on PATH, because
    // members are built before the body runs.
    TempDir bin, records;
    EnvGuard env;
};

// For each link the command answers null and the opener gets exactly one argument, the normalised
// link. The parent of the opener is not this process, and no child of ours remains. Normalising
// lowercases the scheme and host, adds a root slash, trims whitespace, percent-encodes spaces,
// backticks and ">", and rewrites the hex IPv4 "0x7f.1" as 127.0.0.1.
TEST_F(OpenUrl, TheOpenerGetsTheNormalisedLinkAlone) {
    install_opener(bin.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"http://example.com", "http://example.com/"},
        {"  https://münchen.de:443/a/../b c?d e#f g\n", "https://xn--mnchen-3ya.de/b%20c?d%20e#f%20g"},
        // Nothing here is read by a shell.
        {"https://example.com/$(touch x);`id`|&>y", "https://example.com/$(touch%20x);%60id%60|&%3Ey"},
        {"http://0x7f.1:8080/'quoted'", "http://127.0.0.1:8080/'quoted'"},
    };
    for (const auto& [link, href] : cases) {
        EXPECT_EQ(testing::call_command(dispatcher, "open_url", {{"url", link}}), kNull) << link;
        const auto opener = wait_for_opener();
        ASSERT_TRUE(opener) << "no opener started for " << link;
        EXPECT_THAT(opener->args, ::testing::ElementsAre(href)) << link;
        EXPECT_NE(parent_of(opener->pid), getpid()) << link;
        EXPECT_TRUE(eventually([] { return own_children().empty(); })) << "a child left behind for " << link;
    }
}

TEST_F(OpenUrl, AnswersWithoutWaitingForTheOpener) {
    // `exec` keeps the recorded pid, so the sleep is the opener itself. It is still running after
    // the command has answered, and the test ends it with SIGTERM.
    install_opener(bin.path(), "exec sleep 60");
    EXPECT_EQ(testing::call_command(dispatcher, "open_url", {{"url", "https://example.com/"}}), kNull);
    const auto opener = wait_for_opener();
    ASSERT_TRUE(opener);
    EXPECT_TRUE(running(opener->pid)) << "the opener should still be running";
    EXPECT_NE(parent_of(opener->pid), getpid());
    EXPECT_TRUE(eventually([] { return own_children().empty(); })) << "only the opener's helper was ours, and it is waited for";
    ASSERT_EQ(kill(opener->pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !running(opener->pid); }));
    EXPECT_TRUE(own_children().empty());
}

TEST_F(OpenUrl, RejectedLinksStartNothing) {
    install_opener(bin.path());
    // Each bad link is rejected as InvalidUrl with the parser's or the scheme check's message.
    // Only http and https are accepted, whatever their case.
    const std::vector<std::pair<std::string, Answer>> cases = {
        {"example.com", rejection("InvalidUrl", "invalid url: relative URL without a base")},
        {"", rejection("InvalidUrl", "invalid url: relative URL without a base")},
        {"https://exa mple.com/", rejection("InvalidUrl", "invalid url: invalid domain character")},
        {"http://example.com:99999/", rejection("InvalidUrl", "invalid url: invalid port number")},
        {"http://[::1/", rejection("InvalidUrl", "invalid url: invalid IPv6 address")},
        {"mailto:someone@example.com", rejection("InvalidUrl", "unsupported scheme: mailto")},
        {"FILE:///etc/passwd", rejection("InvalidUrl", "unsupported scheme: file")},
        {"ftp://example.com/", rejection("InvalidUrl", "unsupported scheme: ftp")},
        {"https+x://example.com/", rejection("InvalidUrl", "unsupported scheme: https+x")},
        {"javascript:alert(1)", rejection("InvalidUrl", "unsupported scheme: javascript")},
    };
    for (const auto& [link, answer] : cases)
        EXPECT_EQ(testing::call_command(dispatcher, "open_url", {{"url", link}}), answer) << link;
    // A link that passes afterwards is the only one that got an opener.
    EXPECT_EQ(testing::call_command(dispatcher, "open_url", {{"url", "https://example.com/"}}), kNull);
    const auto opener = wait_for_opener();
    ASSERT_TRUE(opener);
    EXPECT_THAT(opener->args, ::testing::ElementsAre("https://example.com/"));
}

// A folder with no xdg-open gives ENOENT, and a file that cannot be run gives EACCES. The system
// error text follows "could not open browser: ", and no record is ever written.
TEST_F(OpenUrl, AnOpenerThatCannotStartFails) {
    TempDir unusable;
    install_opener(unusable.path(), "exit 0", 0644);
    TempDir empty;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {empty.path().string(), "could not open browser: No such file or directory"},
        {unusable.path().string(), "could not open browser: Permission denied"},
    };
    for (const auto& [path, message] : cases) {
        env.set("PATH", path.c_str());
        EXPECT_EQ(testing::call_command(dispatcher, "open_url", {{"url", "https://example.com/"}}),
                  rejection("OpenFailed", message))
            << path;
    }
    EXPECT_TRUE(started().empty());
}

TEST_F(OpenUrl, TheLinkMustBeText) {
    // A number where text is expected fails when the arguments are read, before any link is
    // checked.
    const Answer answer = testing::call_command(dispatcher, "open_url", {{"url", 5}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_THAT(answer.json, ::testing::HasSubstr("invalid args `url` for command `open_url`"));
}

}  // namespace
}  // namespace vorlix
