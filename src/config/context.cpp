/*
 * Builds the application's fixed context. It fills in the version, the hidden and centred settings
 * window, the content security policy, a single capability and the updater endpoint. The granted
 * table is expanded into "plugin:area|command" strings for that capability, which covers the
 * settings window and every overlay window. `shell_command_allowed` answers whether a page may
 * call a shell command by testing it against every capability: the page must be local if the
 * capability requires that, its window label must match a pattern, and the command string must
 * match exactly.
 */
#include "config/context.hpp"

#include <algorithm>

namespace vorlix::config {

namespace {

// The granted shell commands, area by area; everything else of the shell and its
// plug-ins (the global-shortcut plug-in among them) is refused.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& granted() {
    // A function-local static is built on the first call and shared by every later call.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> areas = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "close", "hide",
          "show", "set_always_on_top", "set_ignore_cursor_events", "set_position", "set_size"}},
        {"autostart", {"enable", "disable", "is_enabled"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    return areas;
}

std::vector<std::string> granted_commands() {
    std::vector<std::string> out;
    for (const auto& [area, commands] : granted())
        for (auto command : commands) out.push_back("plugin:" + std::string(area) + "|" + std::string(command));
    return out;
}

}  // namespace

AppContext build_context() {
    AppContext c;
    c.version = std::string(kVersion);

    c.settings_window.label = std::string(kSettingsLabel);
    c.settings_window.url = "/settings/";
    c.settings_window.title = std::string(kProductName);
    c.settings_window.width = 880;
    c.settings_window.height = 620;
    c.settings_window.min_width = 640;
    c.settings_window.min_height = 480;
    // The window is created hidden and placed at the centre of the screen.
    c.settings_window.visible = false;
    c.settings_window.centered = true;

    // frame-src 'none': calls are taken only from the main frame, so no frame may load at all.
    c.content_security_policy =
        "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
        "img-src 'self' data: blob: asset: vorlix:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'unsafe-inline'; frame-src 'none'";

    // This builds the only capability: the windows "settings" and any label starting with
    // "overlay-", local pages only, and the expanded command list.
    c.capabilities.push_back(Capability{{std::string(kSettingsLabel), "overlay-*"}, true, granted_commands()});

    c.updater = updater_config();
    return c;
}

UpdaterConfig updater_config() {
    constexpr std::string_view endpoint = VORLIX_UPDATE_ENDPOINT;
    // A build without an endpoint has no updates: nothing to contact.
    if (endpoint.empty()) return UpdaterConfig{{}, VORLIX_UPDATE_PUBKEY};
    return UpdaterConfig{{std::string(endpoint)}, VORLIX_UPDATE_PUBKEY};
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // "overlay-*" matches "overlay-3" through the prefix "overlay-". A lone "*" matches every
    // label, the empty one included. A pattern without a star must equal the label.
    if (pattern.ends_with('*')) return label.starts_with(pattern.substr(0, pattern.size() - 1));
    return label == pattern;
}

// With the context from `build_context`, a local page in "overlay-1" may call
// "plugin:event|listen". The same call from a non-local page is refused, because the only
// capability is marked local_only.
bool shell_command_allowed(const AppContext& context, std::string_view label, bool local, std::string_view command) {
    return std::any_of(context.capabilities.begin(), context.capabilities.end(), [&](const Capability& cap) {
        if (cap.local_only && !local) return false;
        const bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                           [&](const std::string& p) { return label_matches(p, label); });
        if (!window_ok) return false;
        return std::find(cap.commands.begin(), cap.commands.end(), command) != cap.commands.end();
    });
}

}  // namespace vorlix::config
