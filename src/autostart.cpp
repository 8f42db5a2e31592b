/*
 * Two commands over the launch-at-login service: `set_autostart` enables or disables the entry and
 * answers null or an error naming the direction, while `get_autostart` answers "true" or "false".
 * Registration captures the service by reference, so it must outlive the dispatcher.
 */
#include "autostart.hpp"

#include "logging.hpp"

namespace vorlix::commands {

CommandResult set_autostart(const shell::LaunchAtLogin& service, bool enabled) {
    auto done = enabled ? service.enable() : service.disable();
    if (!done)
        return failf("{} autostart: {}", enabled ? "enable" : "disable", done.error().chain());
    return std::string(kNullResult);
}

CommandResult get_autostart(const shell::LaunchAtLogin& service) {
    const auto enabled = service.is_enabled();
    // An unreadable state is logged at debug level and answered as false, so the page always gets
    // a boolean rather than an error.
    if (!enabled) log::debug("vorlix_lib::autostart", "autostart state unreadable: {}", enabled.error().chain());
    return std::string(enabled.value_or(false) ? "true" : "false");
}

void register_autostart_commands(Dispatcher& dispatcher, const shell::LaunchAtLogin& service) {
    dispatcher.add<bool>("set_autostart", Runs::Task, {"enabled"},
                         [&service](const CommandContext&, bool enabled) { return set_autostart(service, enabled); });
    dispatcher.add<>("get_autostart", Runs::Task, {},
                     [&service](const CommandContext&) { return get_autostart(service); });
}

}  // namespace vorlix::commands
