#pragma once
// The tray on GTK: a StatusNotifierItem through libayatana-appindicator3, which falls back
// to an XEmbed status icon by itself when no StatusNotifier host runs. The library is opened
// at run time, so the program still starts (without a tray) where it is not installed.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.hpp"

typedef struct _GtkStatusIcon GtkStatusIcon;

namespace vorlix::shell {

inline constexpr std::string_view kAppIndicatorLibrary = "libayatana-appindicator3.so.1";

// How long after the install a tray host may take to take the icon before the log says
// there is none: one that starts with the session comes up beside the program.
inline constexpr std::chrono::milliseconds kTrayHostWait{5000};

class GtkTray final : public Tray {
public:
    // `library` is the file name handed to dlopen. `host_wait` after the install, when neither
    // a StatusNotifier watcher nor an XEmbed system tray has taken the icon, one WARN line
    // says so.
    explicit GtkTray(std::string library = std::string(kAppIndicatorLibrary),
                     std::chrono::milliseconds host_wait = kTrayHostWait);
    ~GtkTray() override;
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    // AppIndicator has no tooltip: the tooltip becomes the item's title, which hosts show
    // in its place, and the fallback icon's tooltip. Its icons are names in a theme path:
    // the image is written as a PNG into a private directory under the user's runtime
    // directory, removed again with the tray. A click on the icon is reported only where
    // the tray reports one: the fallback icon's activation, as a released left click. A
    // StatusNotifier host's left click opens the menu (the library has no Activate), and its
    // secondary activation (the middle button) is not a click the program acts on.
    Result<void> install(TrayIconSpec spec) override;

    // The library's fallback status icon while it shows one, else null; main thread only.
    GtkStatusIcon* fallback_icon() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::shell
