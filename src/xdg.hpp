#pragma once
// The user's base directories by the XDG rules: a variable counts only when it holds an
// absolute path (a relative one is ignored, as the rules say), else the fallback under HOME.

#include <filesystem>
#include <optional>

namespace vorlix::xdg {

// $XDG_DATA_HOME, else ~/.local/share; nothing when neither is an absolute path.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_home();

}  // namespace vorlix::xdg
