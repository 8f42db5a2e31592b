#pragma once
// What the program asks of the application shell, without any toolkit type: windows are
// named by label (no handle ever leaves the shell), monitors are plain values, event
// payloads are JSON text. The GTK implementation lives beside this file; tests of the core
// can stand in their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shell/glow_motion.hpp"

namespace vorlix::shell {

struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WorkArea&) const = default;
};

// A monitor in physical pixels of the virtual screen.
struct Monitor {
    std::optional<std::string> name;  // the output name; may be absent or empty
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    WorkArea work_area;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// A web-view window built while the program runs (the glow windows).
struct WindowSpec {
    std::string label;
    std::string url;  // application path on the program's scheme, e.g. "/overlay/?color=…"
    std::string title;
    bool visible = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;     // window and web view background
    bool always_on_top = false;
    bool focusable = true;        // false: never takes focus, nor does its view
    bool skip_taskbar = false;    // hidden from taskbar and pager
    // Out of the window manager's hands (override-redirect): a manager frames even a dock, and
    // its frame takes the pointer whatever input shape the window has; it also stacks its own
    // full-screen windows above every dock. Such a window never takes focus, is in no task
    // list, pager or window switcher, has an empty input shape from the start, and the shell
    // keeps it above whatever is raised while it shows.
    bool unmanaged = false;
    // A glow window draws only these bands (edges "top"/"bottom"/"left"/"right", `band_px`
    // deep; other names draw nothing): a screen without a compositor shows nothing else of
    // it, and nothing at all for an empty list. Absent for any other window.
    std::optional<std::vector<std::string>> drawn_edges;
    std::int64_t band_px = 0;
    // A glow window: what its page animates. While the screen is composited the shell keeps
    // the page still and moves the window's opacity instead. Absent for any other window.
    std::optional<GlowMotion> motion;
};

class App {
public:
    virtual ~App() = default;

    // The window registry, in creation order.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual bool has_window(std::string_view label) const = 0;

    // Window requests; safe from any thread (they run on the main thread).
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> set_focus(std::string_view label) = 0;
    virtual Result<void> close(std::string_view label) = 0;

    // Builds a web-view window (hidden unless `visible`); its page starts loading at once.
    virtual Result<void> build_window(const WindowSpec& spec) = 0;
    // Keeps hidden windows with these options (and `url` loaded) ready, so that a later build
    // of a window with the same options is fast; what the build gives is the same.
    virtual void keep_spares(const WindowSpec& spec) { (void)spec; }
    // Position and size in physical pixels of the virtual screen.
    virtual Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
    virtual Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
    // Toolkit work on the window itself (main thread): the dock type hint, and an empty
    // input shape so every click passes through. Errors say which step could not be done.
    virtual Result<void> set_dock_type_hint(std::string_view label) = 0;
    virtual Result<void> make_click_through(std::string_view label) = 0;

    // Monitor questions, answered through the window with this label.
    virtual Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor(std::string_view label) = 0;

    // Events to the pages: to every window, or to the windows with one label. Queued for the
    // main thread in order with other window work; the caller does not wait for delivery.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
    // A glow window's dismissal begins: the shell fades it, or hands its page the completion
    // effect; the page hears "overlay:dismiss-begin" with this payload unless the shell has
    // handed it the effect itself. Queued like emit_to; the caller does not wait.
    virtual void begin_dismissal(std::string_view label, std::string payload_json) = 0;
    // Runs `then` once, on the main thread, when the first of these windows is first on screen
    // (a glow is shown once its page has drawn it); at once when one is already. Never when
    // they are all gone first. `then` must not wait for anything.
    virtual void when_first_shown(const std::vector<std::string>& labels, std::function<void()> then) {
        (void)labels;
        then();
    }

    // The toolkit's own windows (drop-down lists, the colour chooser, dialogs) drawn in the
    // dark or the light variant of its theme, to match the pages. Safe from any thread.
    virtual void set_dark_theme(bool dark) = 0;

    // What a person must read before the program ends (a start-up that failed), where no
    // page can show it: a window titled `title` holding `summary`, `detail` below it and one
    // button that closes it. Returns once it is closed, or once exit() is asked meanwhile.
    // Main thread.
    virtual void show_message(std::string_view title, std::string_view summary, std::string_view detail) = 0;
    // Brings the window show_message waits on to the front; false when none waits. Safe from
    // any thread.
    virtual bool raise_message() = 0;

    // Runs `work` on the main thread and waits for it; runs it at once when already there.
    virtual void run_on_main(std::function<void()> work) = 0;
    virtual bool on_main_thread() const = 0;

    // Ends the main loop; the process exits with `status`.
    virtual void exit(int status) = 0;
    // Ends the main loop like exit(0), and once the program has cleaned up (its data directory
    // and bus name released) it starts itself afresh from its own path with the same arguments.
    // Returns at once; the caller answers as usual and the process ends soon after.
    virtual void restart() = 0;
};

}  // namespace vorlix::shell
