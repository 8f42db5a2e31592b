#include "commands/open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "url.hpp"

extern char** environ;

namespace vorlix::commands {
namespace {

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// The link is the opener's only argument and no shell reads it.
Result<void> start_opener(const std::string& href) {
    std::string program = "xdg-open";
    std::string link = href;
    char* argv[] = {program.data(), link.data(), nullptr};
    pid_t pid = 0;
    if (const int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0)
        return fail(std::generic_category().message(err));
    // Someone must wait for the child or it stays a zombie; the program may have no main
    // loop to do it, and the opener may live as long as the browser.
    try {
        std::thread(reap, pid).detach();
    } catch (const std::system_error&) {
        reap(pid);
    }
    return {};
}

}  // namespace

CommandResult open_url(const std::string& url) {
    auto parsed = url::parse(url);
    if (!parsed) return std::unexpected(CommandError{"InvalidUrl", "invalid url: " + parsed.error().message()});
    if (parsed->scheme != "https" && parsed->scheme != "http")
        return std::unexpected(CommandError{"InvalidUrl", "unsupported scheme: " + parsed->scheme});
    if (auto started = start_opener(parsed->href()); !started)
        return std::unexpected(CommandError{"OpenFailed", "could not open browser: " + started.error().message()});
    return std::string(kNullResult);
}

void register_open_commands(Dispatcher& dispatcher) {
    dispatcher.add<std::string>("open_url", Runs::Task, {"url"},
                                [](const CommandContext&, std::string url) -> CommandResult { return open_url(url); });
}

}  // namespace vorlix::commands
