#pragma once
// The glow windows themselves: one borderless, transparent, always-on-top web view per
// planned monitor that takes no focus, stays out of the taskbar, lets every click through
// and shows the overlay page with the glow style in its query string.

#include <string>
#include <string_view>

#include "error.hpp"
#include "records.hpp"
#include "shell/app.hpp"

namespace vorlix::overlay {

// The overlay page's query string: color, size, opacity (three decimals), edges, pulse,
// pulse_ms (when the style has a period), fade_in_ms, fade_out_ms, effect, and name,
// name_position, name_color (the last when not empty) unless the name position is "off";
// form-encoded as browsers encode a form.
std::string overlay_query(const GlowStyle& style, std::string_view name);

// The page address: "/overlay/?" followed by the query.
std::string overlay_url(const GlowStyle& style, std::string_view name);

// What the page animates for this style, as the page reads its query: the pulse, the fades
// and whether a completion effect animates the page itself.
shell::GlowMotion glow_motion(const GlowStyle& style);

// Every option of an overlay window: hidden, fixed size, transparent, undecorated, on top,
// never focused, out of the taskbar; with the bands a screen without a compositor draws.
shell::WindowSpec overlay_window_spec(const std::string& label, const GlowStyle& style, std::string_view name);

// What the shell keeps warm for glows: the options of every overlay window, on the bare page.
shell::WindowSpec overlay_spare_spec();

// Builds the window hidden, over the whole monitor (panels included) and typed as a dock.
// Only the build itself can fail ("building window <label>" over the shell's error); a
// failed move or resize is ignored and a failed type hint is logged.
Result<void> build_overlay_window(shell::App& app, const std::string& label, const shell::Monitor& monitor,
                                  const GlowStyle& style, std::string_view name);

// Once the window is shown: gives it an empty input shape so all pointer input passes
// through. Never fails; a window that cannot be made click-through is logged and stays
// clickable.
void make_click_through(shell::App& app, const std::string& label);

}  // namespace vorlix::overlay
