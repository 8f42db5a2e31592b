#pragma once
// `open_url`: a web link from the settings page, opened in the user's browser by the
// desktop's opener `xdg-open`.

#include <string>

#include "dispatcher.hpp"

namespace vorlix::commands {

// Only absolute http and https links are opened, in their normalised form; answers null
// once the opener has started, without waiting for it.
CommandResult open_url(const std::string& url);

// Adds `open_url` (argument `url`, a task).
void register_open_commands(Dispatcher& dispatcher);

}  // namespace vorlix::commands
