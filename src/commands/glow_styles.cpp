/*
 * Reads every glow style row in id order from a pooled connection and answers it as a JSON array;
 * a failure to get a connection or to read a row answers with that failure's outermost message.
 */
#include "commands/glow_styles.hpp"

#include "records.hpp"

namespace vorlix::commands {

CommandResult list_glow_styles(const AppState& state) {
    VX_TRY(auto conn, state.db.acquire());
    VX_TRY(const auto rows,
           conn->fetch_all<GlowStyle>("SELECT * FROM glow_styles ORDER BY id", {}, read_glow_style_row));
    return to_json(rows);
}

void register_glow_style_commands(Dispatcher& dispatcher) {
    dispatcher.add<>("list_glow_styles", Runs::Task, {}, [](const CommandContext& ctx) {
        return with_state(ctx, [](const AppState& s) { return list_glow_styles(s); });
    });
}

}  // namespace vorlix::commands
