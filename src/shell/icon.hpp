#pragma once
// The default window icon, compiled in: a white bell on a dark rounded square with a violet
// glow along all four edges, the design of the pages' favicon. The windows and the tray
// show it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlix::shell {

inline constexpr std::uint32_t kDefaultWindowIconSize = 32;  // width and height in pixels
inline constexpr std::size_t kDefaultWindowIconBytes = std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4;

// Straight (not premultiplied) RGBA, row by row from the top; drawn once, on first use.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace vorlix::shell
