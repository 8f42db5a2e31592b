/*
 * Registers every command group on one dispatcher, giving each group only the services its
 * commands use: the runtime and app for those that touch the overlay or shortcuts, the app alone
 * for monitors and settings, the launch-at-login service for autostart, and nothing for styles,
 * stats and links.
 */
#include "commands/all.hpp"

#include "autostart.hpp"
#include "commands/dismiss.hpp"
#include "commands/glow_styles.hpp"
#include "commands/monitors.hpp"
#include "commands/open.hpp"
#include "commands/reminders.hpp"
#include "commands/settings.hpp"
#include "commands/shortcut.hpp"
#include "commands/stats.hpp"

namespace vorlix::commands {

void register_all_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app,
                           shell::GlobalShortcut& shortcuts, const shell::LaunchAtLogin& launch_at_login) {
    register_monitor_commands(dispatcher, app);
    register_shortcut_commands(dispatcher, rt, app, shortcuts);
    register_dismiss_commands(dispatcher, rt, app);
    register_reminder_commands(dispatcher, rt, app);
    register_glow_style_commands(dispatcher);
    register_settings_commands(dispatcher, app);
    register_stats_commands(dispatcher);
    register_open_commands(dispatcher);
    register_autostart_commands(dispatcher, launch_at_login);
}

}  // namespace vorlix::commands
