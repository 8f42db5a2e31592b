#pragma once
// The file this process runs from, as the desktop entry, the updater and the restart need it.

#include <filesystem>

#include "error.hpp"

namespace vorlix::shell {

// The running executable's path. After an update has renamed a new file over it, the path
// still names that place (the kernel's " (deleted)" mark for the old file is dropped).
Result<std::filesystem::path> running_executable();

}  // namespace vorlix::shell
