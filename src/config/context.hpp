#pragma once
// The application's fixed configuration: identity, the one declared window, the pages'
// security policy and the permission set for the shell's own commands. Built from
// constants once at start-up; nothing here changes while the process runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::config {

inline constexpr std::string_view kProductName = "Vorlix";
inline constexpr std::string_view kIdentifier = "app.vorlix.desktop";
inline constexpr std::string_view kDescription = "Reminders that glow along the edges of your screen";
// The one window the configuration declares; the glow windows are made while the program runs.
inline constexpr std::string_view kSettingsLabel = "settings";

inline constexpr std::string_view kScheme = "vorlix";
// Pages are served from this origin; 'self' in the policy means it.
inline constexpr std::string_view kOrigin = "vorlix://localhost";

struct WindowConfig {
    std::string label;
    std::string url;  // path on the program's own scheme, e.g. "/settings/"
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size
    bool visible = true;
    bool centered = false;
    bool resizable = true;
    bool decorations = true;
};

// Which of the shell's own commands ("plugin:<area>|<command>") pages may call: only in
// windows whose label matches one of `windows` ("name" exactly, "prefix*" by prefix), only
// for local pages, and only the commands listed.
struct Capability {
    std::vector<std::string> windows;
    bool local_only = true;
    std::vector<std::string> commands;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // none in a build without updates
    std::string pubkey;  // base64 of a minisign public key file
};

// The version the program reports and the updater compares releases against.
inline constexpr std::string_view kVersion = VORLIX_VERSION;

// Where "Send feedback" leads; the settings page carries the same address (web/src/lib/links.ts).
inline constexpr std::string_view kFeedbackUrl = "https://vorlix.app/feedback";

// The update endpoint and key, chosen at build time (VORLIX_UPDATE_ENDPOINT, VORLIX_UPDATE_PUBKEY);
// no endpoint when the build was given none.
UpdaterConfig updater_config();

struct AppContext {
    std::string version;
    WindowConfig settings_window;
    std::string content_security_policy;
    std::vector<Capability> capabilities;
    UpdaterConfig updater;
};

AppContext build_context();

// The label patterns of a capability: "settings" matches itself, "overlay-*" any label
// beginning with "overlay-".
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a page in window `label` (local = served over the program's own scheme) may
// call the shell command `command`, e.g. "plugin:event|listen".
bool shell_command_allowed(const AppContext& context, std::string_view label, bool local, std::string_view command);

}  // namespace vorlix::config
