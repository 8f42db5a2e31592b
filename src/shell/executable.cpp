/*
 * Finds the path of the running program by reading the /proc/self/exe link.
 */
#include "shell/executable.hpp"

#include <string>
#include <string_view>

namespace vorlix::shell {

Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("Could not find the running executable: {}", ec.message());
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = exe.string();
    // After the program file was replaced, "/opt/x/vorlix (deleted)" becomes "/opt/x/vorlix", the
    // place where the new file now sits.
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
}

}  // namespace vorlix::shell
