#pragma once
// The tray icon as the program describes it, without any toolkit type: a menu model, an
// image as RGBA pixels, and two callbacks. The toolkit's implementation lives in
// src/gtk; the program's handlers live in tray.hpp at the top of the tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace vorlix::shell {

// Straight (not premultiplied) RGBA, row by row, 4 bytes a pixel.
struct TrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const TrayImage&) const = default;
};

struct MenuEntry;
// Entries are shared: the same entry (a separator) may stand in a menu more than once.
using MenuEntryRef = std::shared_ptr<const MenuEntry>;

struct MenuEntry {
    enum class Kind { Item, Submenu, Separator };

    Kind kind = Kind::Item;
    std::string id;    // what a click on an item reports; empty for a separator
    std::string text;  // shown as is: no mnemonics, no accelerators
    bool enabled = true;
    std::vector<MenuEntryRef> children;  // a submenu's entries, top to bottom
};

using Menu = std::vector<MenuEntryRef>;

// A click on a menu item.
struct MenuEvent {
    std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// Something that happened to the icon itself. Trays differ in what they report: many
// report nothing at all, and the menu is then their only way in.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };

    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;       // Click and DoubleClick
    MouseButtonState state = MouseButtonState::Up;  // Click: Up once the button was released
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    TrayImage icon;
    Menu menu;
    // Called on the main thread.
    std::function<void(const MenuEvent&)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// The desktop's tray. One icon per service, which stays until the service is destroyed.
class Tray {
public:
    virtual ~Tray() = default;

    // Builds the icon and its menu and shows it. Main thread only. A failure leaves nothing
    // behind; a second install is refused.
    virtual Result<void> install(TrayIconSpec spec) = 0;
};

}  // namespace vorlix::shell
