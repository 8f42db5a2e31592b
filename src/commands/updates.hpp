#pragma once
// `check_for_updates` and `install_update`: the settings page's self-update, through the
// shell's updater. Each call builds its own updater and checks afresh.

#include <string>

#include "dispatcher.hpp"
#include "records.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"
#include "time_util.hpp"

namespace vorlix::commands {

// "2024-05-01 9:30:00.0 +02:00:00": date, hour without leading zero, minutes, seconds and a
// fraction of one to nine digits without trailing zeros, then the offset the text carried.
std::string pub_date_text(const OffsetInstant& date);

// An UpdateInfo; kind "UpdaterInit" or "UpdateCheck" (logged at warn) with the updater's text.
CommandResult check_for_updates(const shell::UpdaterOptions& options);
// Null when nothing newer is offered; kind "UpdaterInit", "Network" or "Install" with the
// updater's text. After an install the shell restarts the program, which does not come back.
CommandResult install_update(shell::App& app, const shell::UpdaterOptions& options);

// Adds both as tasks without arguments. `app` outlives the dispatcher.
void register_update_commands(Dispatcher& dispatcher, shell::App& app, shell::UpdaterOptions options);

}  // namespace vorlix::commands
