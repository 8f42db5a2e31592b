/*
 * Resolves the user's data, config and cache base directories: each public function calls
 * base_dir, which takes its own variable when absolute_env accepts it, else joins a fixed fallback
 * to an absolute HOME, else yields nothing.
 */
#include "xdg.hpp"

#include <cstdlib>
#include <string_view>

namespace vorlix::xdg {

namespace {

// Unset, empty and relative values all yield nothing, so a relative HOME gives no fallback either.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view under_home) {
    if (auto own = absolute_env(variable)) return own;
    if (auto home = absolute_env("HOME")) return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace vorlix::xdg
