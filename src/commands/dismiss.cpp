#include "commands/dismiss.hpp"

namespace vorlix::commands {

namespace {
// Recorded like the tray menu's item, which this command stands in for.
constexpr std::string_view kCommandMethod = "tray";
}  // namespace

Result<std::optional<overlay::DismissedFiring>> dismiss_latest(runtime::Runtime& rt, shell::App& app,
                                                               const AppState& state, std::string_view method) {
    VX_TRY(auto dismissed, overlay::dismiss(rt, app, *state.overlay, state.db, std::nullopt, method));
    // The dismissal has released its own lock by now; push_recent takes the history's.
    if (dismissed) state.recent_dismissals->push_recent(dismissed->firing_id, dismissed->reminder_id);
    return dismissed;
}

Result<bool> undo_latest(runtime::Runtime& rt, shell::App& app, const AppState& state) {
    const auto entry = state.recent_dismissals->pop_recent();
    if (!entry) return false;
    // A failed undo does not put the entry back: the next undo takes the next older one.
    VX_CHECK(overlay::undo_dismiss(rt, state.overlay, app, state.db, entry->firing_id));
    return true;
}

CommandResult dismiss_current(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx) {
    return with_state(ctx, [&](const AppState& state) -> CommandResult {
        VX_CHECK(dismiss_latest(rt, app, state, kCommandMethod));
        return std::string(kNullResult);
    });
}

CommandResult undo_last_dismiss(runtime::Runtime& rt, shell::App& app, const CommandContext& ctx) {
    return with_state(ctx, [&](const AppState& state) -> CommandResult {
        VX_CHECK(undo_latest(rt, app, state));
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
