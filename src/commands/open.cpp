#include "commands/open.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>

#include "url.hpp"

namespace vorlix::commands {
namespace {

// The operating system's text for why the opener could not start. GLib reports the errno
// of the failed exec as a code of its own, in a sentence of its own.
std::string spawn_failure_text(const GError* error) {
    static constexpr std::pair<GSpawnError, int> kErrno[] = {
        {G_SPAWN_ERROR_ACCES, EACCES},   {G_SPAWN_ERROR_PERM, EPERM},       {G_SPAWN_ERROR_TOO_BIG, E2BIG},
        {G_SPAWN_ERROR_NOEXEC, ENOEXEC}, {G_SPAWN_ERROR_NAMETOOLONG, ENAMETOOLONG},
        {G_SPAWN_ERROR_NOENT, ENOENT},   {G_SPAWN_ERROR_NOMEM, ENOMEM},     {G_SPAWN_ERROR_NOTDIR, ENOTDIR},
        {G_SPAWN_ERROR_LOOP, ELOOP},     {G_SPAWN_ERROR_TXTBUSY, ETXTBSY},  {G_SPAWN_ERROR_IO, EIO},
        {G_SPAWN_ERROR_NFILE, ENFILE},   {G_SPAWN_ERROR_MFILE, EMFILE},     {G_SPAWN_ERROR_INVAL, EINVAL},
        {G_SPAWN_ERROR_ISDIR, EISDIR},   {G_SPAWN_ERROR_LIBBAD, ELIBBAD},
    };
    if (error->domain == G_SPAWN_ERROR)
        for (const auto& [code, err] : kErrno)
            if (error->code == code) return std::strerror(err);
    return error->message;
}

// The link is the opener's only argument and no shell reads it. Without
// G_SPAWN_DO_NOT_REAP_CHILD, GLib starts the opener from a helper process that it waits
// for at once: the opener is nobody's child here, and the system reaps it when it ends,
// however long the browser lives and whether or not a main loop runs.
Result<void> start_opener(const std::string& href) {
    std::string program = "xdg-open";
    std::string link = href;
    char* argv[] = {program.data(), link.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string text = spawn_failure_text(error);
        g_error_free(error);
        return fail(std::move(text));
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
