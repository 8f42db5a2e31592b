#include "shell/autostart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "config/context.hpp"
#include "logging.hpp"
#include "shell/executable.hpp"
#include "utf8.hpp"
#include "xdg.hpp"

namespace vorlix::shell {

namespace {

constexpr std::string_view kEntryName = "vorlix.desktop";
constexpr std::string_view kTarget = "vorlix_lib::autostart";

// Characters that make the Desktop Entry rules ask for quoting.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string os_error(int code) { return std::strerror(code); }

// A file descriptor closed on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> exec_argument(std::string_view arg) {
    // A desktop entry is UTF-8 text: GLib refuses to read a value that is not.
    if (!utf8::is_valid(arg)) {
        std::string shown(arg);
        utf8::make_valid(shown);
        return failf("the argument \"{}\" is not UTF-8 text, which a desktop entry cannot hold", shown);
    }
    for (unsigned char c : arg)
        if (c < 0x20 || c == 0x7f) return failf("the argument \"{}\" holds a control character", arg);
    std::string quoted;
    const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes) quoted.push_back('"');
    for (char c : arg) {
        if (c == '%') {
            quoted += "%%";  // a lone % would start a field code
            continue;
        }
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
        quoted.push_back(c);
    }
    if (needs_quotes) quoted.push_back('"');
    // The Exec value is itself a string value, whose own escape for a backslash comes on top.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value.push_back('\\');
        value.push_back(c);
    }
    return value;
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path executable, std::vector<std::string> args,
                             std::filesystem::path folder)
    : executable_(std::move(executable)),
      args_(std::move(args)),
      folder_(std::move(folder)),
      entry_(folder_ / kEntryName) {}

std::filesystem::path LaunchAtLogin::user_folder() {
    // The XDG rule ignores a relative $XDG_CONFIG_HOME; without a usable HOME, the account's.
    const auto config = xdg::config_home().value_or(std::filesystem::path(g_get_home_dir()) / ".config");
    return config / "autostart";
}

LaunchAtLogin LaunchAtLogin::for_this_program(std::vector<std::string> args) {
    // Without /proc the name alone still starts an installed copy through PATH.
    auto exe = running_executable().value_or("vorlix");
    return LaunchAtLogin(std::move(exe), std::move(args), user_folder());
}

Result<std::string> LaunchAtLogin::entry_text() const {
    VX_TRY(std::string exec, with_context(exec_argument(executable_.string()), "the program's path"));
    // GLib looks the program up before it turns %% back into %, so it finds no "100%%" folder
    // and will not load the entry: `env` is the program then, and the path its argument.
    if (executable_.string().find('%') != std::string::npos) exec = "env " + exec;
    for (const auto& arg : args_) {
        VX_TRY(std::string quoted, exec_argument(arg));
        exec += ' ';
        exec += quoted;
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={}\n"
        "Icon=vorlix\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        config::kProductName, config::kDescription, exec);
}

Result<void> LaunchAtLogin::enable() const {
    VX_TRY(const std::string text, entry_text());
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return failf("creating {}: {}", folder_.string(), ec.message());

    // Written beside the entry and renamed over it, so a crash never leaves half a file.
    std::string temp = (folder_ / ".vorlix.desktop.XXXXXX").string();
    Fd file{::mkstemp(temp.data())};
    if (file.fd < 0) return failf("writing {}: {}", entry_.string(), os_error(errno));
    auto written = write_all(file.fd, text);
    if (written && ::fchmod(file.fd, 0644) != 0) written = fail(os_error(errno));
    if (written && ::fsync(file.fd) != 0) written = fail(os_error(errno));
    if (written && ::rename(temp.c_str(), entry_.c_str()) != 0) written = fail(os_error(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return failf("writing {}: {}", entry_.string(), written.error().message());
    }
    // The rename lasts a crash only once the folder is on disk too; a failure here costs nothing now.
    if (Fd dir{::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0) (void)::fsync(dir.fd);
    log::info(kTarget, "autostart entry written: {}", entry_.string());
    return {};
}

Result<void> LaunchAtLogin::disable() const {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return failf("removing {}: {}", entry_.string(), os_error(errno));
    log::info(kTarget, "autostart entry removed: {}", entry_.string());
    return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
    // As a login sees it: an entry it can open and read as a file, through any link.
    Fd file{::open(entry_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return false;
        return failf("reading {}: {}", entry_.string(), os_error(errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return failf("reading {}: {}", entry_.string(), os_error(errno));
    return S_ISREG(info.st_mode);
}

}  // namespace vorlix::shell
