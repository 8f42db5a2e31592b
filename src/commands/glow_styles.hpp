#pragma once
// `list_glow_styles`: every style row, those left behind by deleted reminders included.

#include "app_state.hpp"
#include "dispatcher.hpp"

namespace vorlix::commands {

// A JSON array of GlowStyle in id order.
CommandResult list_glow_styles(const AppState& state);

void register_glow_style_commands(Dispatcher& dispatcher);

}  // namespace vorlix::commands
