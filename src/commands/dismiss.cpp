/*
 * Both commands run their bodies through `with_state` with the shared AppState, build an overlay
 * context from the runtime, the app and that state, and hand the shared recent-dismissals list to
 * the overlay layer. VX_CHECK turns an overlay failure into the command's error; anything else
 * answers null.
 */
#include "commands/dismiss.hpp"

#include "overlay/mod.hpp"

namespace vorlix::commands {

namespace {
// Recorded like the tray menu's item, which this command stands in for.
constexpr std::string_view kCommandMethod = "tray";
}  // namespace

CommandResult dismiss_current(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx) {
    return with_state(ctx, [&](const AppState& state) -> CommandResult {
        // The method is recorded as "tray", so a dismissal asked by a page is stored the same way
        // as one from the tray menu.
        VX_CHECK(overlay::dismiss_latest(overlay::context_of(rt, app, state), *state.recent_dismissals,
                                         kCommandMethod));
        return std::string(kNullResult);
    });
}

CommandResult undo_last_dismiss(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx) {
    return with_state(ctx, [&](const AppState& state) -> CommandResult {
        VX_CHECK(overlay::undo_latest(overlay::context_of(rt, app, state), *state.recent_dismissals));
        return std::string(kNullResult);
    });
}

void register_dismiss_commands(Dispatcher& dispatcher, runtime::Runtime& rt, shell::App& app) {
    dispatcher.add<>("dismiss_current", Runs::Task, {}, [&rt, &app](const CommandContext& ctx) -> CommandResult {
        return dismiss_current(rt, app, ctx);
    });
    dispatcher.add<>("undo_last_dismiss", Runs::Task, {}, [&rt, &app](const CommandContext& ctx) -> CommandResult {
        return undo_last_dismiss(rt, app, ctx);
    });
}

}  // namespace vorlix::commands
