// The accelerator syntax of the global-shortcut service, and what the service answers
// where there is no X display. Needs no display.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string>
#include <vector>

#include "shell/global_shortcut.hpp"
#include "shortcuts.hpp"

namespace vorlix {
namespace {

using shell::kAlt;
using shell::kControl;
using shell::kShift;
using shell::kSuper;

// Each chord must give exactly the expected modifier bits and X keysym. Per the cases, names match
// in any letter case; repeated or synonymous modifiers set one bit (Super+Meta+Command+Cmd gives
// only kSuper, Shift+Ctrl+Control gives kControl|kShift); function keys run F1 to F24; and blanks
// around names are ignored.
TEST(Accelerator, AcceptedChordsGiveTheirModifiersAndKey) {
    struct Case {
        std::string text;
        unsigned modifiers;
        std::uint32_t keysym;
    };
    const std::vector<Case> cases = {
        {"CommandOrControl+Shift+D", kControl | kShift, XK_d},
        {"commandorcontrol+SHIFT+d", kControl | kShift, XK_d},
        {"CmdOrCtrl+Alt+K", kControl | kAlt, XK_k},
        {"Control+Option+Z", kControl | kAlt, XK_z},
        {"Ctrl+Shift+A", kControl | kShift, XK_a},
        {"Super+Meta+Command+Cmd+Space", kSuper, XK_space},
        {"Shift+Ctrl+Control+0", kControl | kShift, XK_0},
        {"Alt+9", kAlt, XK_9},
        {"Ctrl+F1", kControl, XK_F1},
        {"Ctrl+f12", kControl, XK_F12},
        {"Ctrl+F24", kControl, XK_F24},
        {"Alt+Up", kAlt, XK_Up},
        {"Alt+ArrowDown", kAlt, XK_Down},
        {"Alt+arrowleft", kAlt, XK_Left},
        {"Alt+Right", kAlt, XK_Right},
        {"Ctrl+Enter", kControl, XK_Return},
        {"Ctrl+Return", kControl, XK_Return},
        {"Ctrl+Escape", kControl, XK_Escape},
        {"Ctrl+Esc", kControl, XK_Escape},
        {"Shift+Tab", kShift, XK_Tab},
        {"Ctrl+Backspace", kControl, XK_BackSpace},
        {"Ctrl+Delete", kControl, XK_Delete},
        {"Ctrl+Insert", kControl, XK_Insert},
        {"Ctrl+Home", kControl, XK_Home},
        {"Ctrl+End", kControl, XK_End},
        {"Ctrl+PageUp", kControl, XK_Page_Up},
        {"Ctrl+PageDown", kControl, XK_Page_Down},
        {"Ctrl+BracketLeft", kControl, XK_bracketleft},
        {"Ctrl+BracketRight", kControl, XK_bracketright},
        {"Ctrl+Minus", kControl, XK_minus},
        {"Ctrl+Equal", kControl, XK_equal},
        {"Ctrl+Comma", kControl, XK_comma},
        {"Ctrl+Period", kControl, XK_period},
        {"Ctrl+Slash", kControl, XK_slash},
        {"Ctrl+Backslash", kControl, XK_backslash},
        {"Ctrl+Semicolon", kControl, XK_semicolon},
        {"Ctrl+Quote", kControl, XK_apostrophe},
        {"Ctrl+Backquote", kControl, XK_grave},
        {"Ctrl+Plus", kControl, XK_plus},
        {"F5", 0, XK_F5},
        {" Ctrl + Shift + D ", kControl | kShift, XK_d},
    };
    // ASSERT stops at the first failed parse, because the dereferences below would read a failed
    // result.
    for (const auto& c : cases) {
        const auto parsed = shell::parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().chain();
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
        // The stored text is the input exactly as given, not a normalised form: " Ctrl + Shift + D
        // " comes back with its spaces.
        EXPECT_EQ(parsed->text, c.text);
    }
}

// Every message has the form invalid accelerator "<text>": <reason>. Blank text counts as empty. A
// name in the wrong place is a key where a modifier belongs. An empty segment points the writer to
// "Plus". F0, F01 and F25 are unknown keys. Quotes are not stripped at this stage, so "Ctrl+D"
// with its quotes fails on its first name, "Ctrl.
TEST(Accelerator, RejectedTextsNameTheTextAndTheReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Shift+Foo", R"(invalid accelerator "Ctrl+Shift+Foo": unknown key "Foo")"},
        {"", R"(invalid accelerator "": empty)"},
        {"  ", R"(invalid accelerator "  ": empty)"},
        {"Ctrl+Shift", R"(invalid accelerator "Ctrl+Shift": no key after the modifiers)"},
        {"Shift", R"(invalid accelerator "Shift": no key after the modifiers)"},
        {"Hyper+D", R"(invalid accelerator "Hyper+D": unknown modifier "Hyper")"},
        {"Ctrl+D+E", R"(invalid accelerator "Ctrl+D+E": key "D" where a modifier belongs (one key, at the end))"},
        {"D+Ctrl", R"(invalid accelerator "D+Ctrl": key "D" where a modifier belongs (one key, at the end))"},
        {"Ctrl++", R"(invalid accelerator "Ctrl++": empty name (the + key is written "Plus"))"},
        {"+D", R"(invalid accelerator "+D": empty name (the + key is written "Plus"))"},
        {"Ctrl+", R"(invalid accelerator "Ctrl+": empty name (the + key is written "Plus"))"},
        {"Ctrl+F25", R"(invalid accelerator "Ctrl+F25": unknown key "F25")"},
        {"Ctrl+F0", R"(invalid accelerator "Ctrl+F0": unknown key "F0")"},
        {"Ctrl+F01", R"(invalid accelerator "Ctrl+F01": unknown key "F01")"},
        {"Ctrl+Numpad1", R"(invalid accelerator "Ctrl+Numpad1": unknown key "Numpad1")"},
        {"Ctrl+KeyD", R"(invalid accelerator "Ctrl+KeyD": unknown key "KeyD")"},
        {"Ctrl+=", R"(invalid accelerator "Ctrl+=": unknown key "=")"},
        {"\"Ctrl+D\"", R"(invalid accelerator ""Ctrl+D"": unknown modifier ""Ctrl")"},
    };
    for (const auto& c : cases) {
        const auto parsed = shell::parse_accelerator(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // The whole error chain is compared exactly, so any change to a reason's wording fails
        // here.
        EXPECT_EQ(parsed.error().chain(), c.message);
    }
}

// With no row, the default chord is used. Otherwise every leading and trailing double quote is
// removed and inner ones are kept: ""X"" gives X, "Ctrl+"D" gives Ctrl+"D. A stored empty string
// stays empty; it does not fall back to the default.
TEST(Accelerator, TheStoredSettingLosesItsQuotesAtBothEndsOnly) {
    struct Case {
        std::optional<std::string> stored;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "CommandOrControl+Shift+D"},
        {R"("CommandOrControl+Shift+D")", "CommandOrControl+Shift+D"},
        {"CommandOrControl+Shift+D", "CommandOrControl+Shift+D"},
        {R"(""X"")", "X"},
        {R"("""Alt+K")", "Alt+K"},
        {R"("Ctrl+"D")", R"(Ctrl+"D)"},
        {R"("Ctrl+\u0044")", R"(Ctrl+\u0044)"},  // no JSON escape is decoded
        {R"("""")", ""},
        {"", ""},
    };
    // value_or labels the no-row case in the failure output.
    for (const auto& c : cases) EXPECT_EQ(dismiss_accelerator_text(c.stored), c.text) << c.stored.value_or("(no row)");
}

// The display cannot be opened, so registration fails, and the error chain names both the
// accelerator text and the display. After stop(), both registering and releasing fail with their
// own message.
TEST(Accelerator, WithoutADisplayRegistrationFailsWithTheReason) {
    shell::GlobalShortcut service("unix:999");
    const auto chord = shell::parse_accelerator("CommandOrControl+Shift+D");
    ASSERT_TRUE(chord);
    const auto registered = service.register_shortcut(*chord, [](const shell::Accelerator&, shell::ShortcutEvent) {});
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().chain(),
              R"(cannot register shortcut "CommandOrControl+Shift+D": cannot open X display "unix:999")");
    // Nothing is held, so there is nothing to release.
    EXPECT_TRUE(service.unregister_all());

    service.stop();
    // Both calls run before any check, in list order; the empty callback on the register call is
    // never needed, because the stopped service refuses the call.
    for (const auto& after : {service.register_shortcut(*chord, {}), service.unregister_all()}) {
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().chain(), "the global shortcut service has stopped");
    }
}

}  // namespace
}  // namespace vorlix
