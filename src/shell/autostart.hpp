#pragma once
// Launch at login as the desktop's autostart entry: a .desktop file in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts this executable
// with the given arguments. The file's presence is the setting.

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace vorlix::shell {

class LaunchAtLogin {
public:
    LaunchAtLogin(std::filesystem::path executable, std::vector<std::string> args, std::filesystem::path folder);
    // The running executable and the user's autostart folder.
    static LaunchAtLogin for_this_program(std::vector<std::string> args);
    // $XDG_CONFIG_HOME/autostart when that is absolute, else ~/.config/autostart.
    static std::filesystem::path user_folder();

    // Writes the entry atomically, creating the folder; an existing entry is replaced. A path
    // or argument no entry can hold (not UTF-8, a control character) is refused, and nothing
    // is written.
    Result<void> enable() const;
    // Removes the entry; one that is not there is success.
    Result<void> disable() const;
    // Whether a login would find an entry to start: a file it can read. A link to nothing is
    // no entry.
    Result<bool> is_enabled() const;

    const std::filesystem::path& entry_path() const { return entry_; }
    // The whole file as enable writes it.
    Result<std::string> entry_text() const;

private:
    std::filesystem::path executable_;
    std::vector<std::string> args_;
    std::filesystem::path folder_;
    std::filesystem::path entry_;
};

// One argument of an Exec line, quoted by the Desktop Entry rules (% written %%) and escaped
// as a string value; an argument that is not UTF-8 or holds a control character cannot be
// written and is refused.
Result<std::string> exec_argument(std::string_view arg);

}  // namespace vorlix::shell
