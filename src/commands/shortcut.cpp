/*
 * Lets the settings page take the dismiss shortcut away and put it back. Pausing runs on the main
 * thread and unregisters every shortcut through the service. Resuming runs as a task and registers
 * the stored chord again through `register_dismiss_shortcut`, using the state held by the command
 * context.
 */
#include "commands/shortcut.hpp"

#include "logging.hpp"
#include "shortcuts.hpp"

namespace vorlix::commands {

CommandResult pause_dismiss_shortcut(shell::GlobalShortcut& service) {
    VX_CHECK(service.unregister_all());
    log::info("vorlix_lib::shortcuts", "unregistered dismiss shortcut (recording mode)");
    return std::string(kNullResult);
}

CommandResult resume_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                                      const CommandContext& ctx) {
    // The lambda ignores its AppState argument and hands `ctx.state` to the registration instead.
    return with_state(ctx, [&](const AppState&) -> CommandResult {
        VX_CHECK(register_dismiss_shortcut(rt, app, service, ctx.state));
        return std::string(kNullResult);
    });
}

void register_shortcut_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app,
                                shell::GlobalShortcut& service) {
    dispatcher.add<>("pause_dismiss_shortcut", Runs::MainThread, {},
                     [&service](const CommandContext&) -> CommandResult { return pause_dismiss_shortcut(service); });
    dispatcher.add<>("resume_dismiss_shortcut", Runs::Task, {},
                     [&rt, &app, &service](const CommandContext& ctx) -> CommandResult {
                         return resume_dismiss_shortcut(rt, app, service, ctx);
                     });
}

}  // namespace vorlix::commands
