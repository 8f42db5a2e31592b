#include "settings_window.hpp"

#include "logging.hpp"
#include "overlay/mod.hpp"

namespace vorlix {

void show_settings_window(shell::App& app, ShowFrom from) {
    if (!app.has_window(kSettingsLabel)) {
        if (from == ShowFrom::Tray) log::warn("vorlix_lib::tray", "settings window missing");
        else log::warn("vorlix_lib", "settings window missing on show request");
        return;
    }
    (void)app.show(kSettingsLabel);
    if (from == ShowFrom::Tray) {
        (void)app.set_focus(kSettingsLabel);
        (void)app.unminimize(kSettingsLabel);
    } else {
        (void)app.unminimize(kSettingsLabel);
        (void)app.set_focus(kSettingsLabel);
    }
}

bool on_close_requested(shell::App& app, runtime::Runtime& runtime, std::shared_ptr<const AppState> state,
                        std::string_view label) {
    if (label != kSettingsLabel) return false;
    if (state) {
        runtime.spawn([&app, &runtime, state = std::move(state)] {
            overlay::stop_preview(overlay::context_of(runtime, app, *state));
        });
    }
    (void)app.hide(kSettingsLabel);
    // The page stays loaded: it hears of the close to show the preview as stopped.
    app.emit_to(kSettingsLabel, "settings:closed", "null");
    return true;
}

void on_second_instance(shell::App& app) {
    // A start-up that failed waits for its message to be read, and has no page to show:
    // the message is what a second start brings forward.
    if (app.raise_message()) return;
    show_settings_window(app);
}

}  // namespace vorlix
