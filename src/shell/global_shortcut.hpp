#pragma once
// System-wide keyboard shortcuts on X11: a chord grabbed on the root window is reported to
// its handler wherever the focus is. Plain Xlib on a connection of its own, so it needs no
// toolkit and lives beside the rest of the core.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vorlix::shell {

// Modifier bits of a chord. They are X's own mask values, so they go to XGrabKey unchanged.
enum Modifier : unsigned {
    kShift = 1u << 0,    // ShiftMask
    kControl = 1u << 2,  // ControlMask
    kAlt = 1u << 3,      // Mod1Mask
    kSuper = 1u << 6,    // Mod4Mask
};

// A parsed chord: modifiers and one key, with the text it was read from.
struct Accelerator {
    unsigned modifiers = 0;    // Modifier bits
    std::uint32_t keysym = 0;  // the X keysym of the key (lower-case for letters)
    std::string text;

    bool operator==(const Accelerator&) const = default;
};

// Reads "Modifier+…+Key", case-insensitively. Modifiers: CommandOrControl, CmdOrCtrl,
// Control, Ctrl, Shift, Alt, Option, Super, Meta, Command, Cmd (CommandOrControl is
// Control here). Keys: A–Z, 0–9, F1–F24, Up/Down/Left/Right (also ArrowUp…), Space,
// Enter/Return, Escape/Esc, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
// BracketLeft, BracketRight, Minus, Equal, Comma, Period, Slash, Backslash, Semicolon,
// Quote, Backquote, Plus. Exactly one key, last. Errors read
// `invalid accelerator "<text>": <reason>`.
Result<Accelerator> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    ShortcutState state = ShortcutState::Pressed;
};

// The shortcuts this program has grabbed, served by a listener thread that owns its own
// X connection. Every request is carried out on that thread; the caller waits for the
// answer (a round trip to the X server), so none may be made from inside a handler.
class GlobalShortcut {
public:
    // Runs on the listener thread: it must only hand work on and return.
    using Handler = std::function<void(const Accelerator&, ShortcutEvent)>;

    // Starts the listener on `display_name` (nothing: $DISPLAY). Without a display the
    // service still answers: every registration fails with the reason.
    explicit GlobalShortcut(std::optional<std::string> display_name = std::nullopt);
    // Same as stop().
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    // Grabs the chord (also with NumLock and CapsLock on) and sends its presses and releases
    // to `handler`. Registering a chord this service already holds only replaces its handler.
    // Fails when another program holds the chord, the keyboard has no such key, there is no
    // display or the service has stopped.
    Result<void> register_shortcut(const Accelerator& accelerator, Handler handler);

    // Releases every chord this service holds. Only fails once the service has stopped.
    Result<void> unregister_all();

    // Releases everything, closes the connection and ends the listener; no handler runs
    // after it returns. Later requests fail. Idempotent; not from inside a handler.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::shell
