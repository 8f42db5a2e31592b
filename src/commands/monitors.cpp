#include "commands/monitors.hpp"

#include "overlay/monitors.hpp"
#include "records.hpp"

namespace vorlix::commands {

CommandResult list_monitors(shell::App& app) {
    VX_TRY(const auto list, overlay::monitors::list_all(app));

    // Without a primary the list is still useful: nothing is marked then.
    std::optional<std::string> primary_key;
    if (auto primary = overlay::monitors::primary(app)) primary_key = overlay::monitor_key(*primary);

    return to_json(overlay::monitor_infos(list, primary_key));
}

void register_monitor_commands(Dispatcher& dispatcher, shell::App& app) {
    dispatcher.add<>("list_monitors", Runs::MainThread, {},
                     [&app](const CommandContext&) -> CommandResult { return list_monitors(app); });
}

}  // namespace vorlix::commands
