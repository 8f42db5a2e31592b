#pragma once
// What the GTK shell's own files share: the window record, the shell's state and the
// toolkit callbacks that one file installs and another defines. Not for the core.

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtk/gtk_app.hpp"
#include "shell/glow_life.hpp"

namespace vorlix::shell {

// Queues work for the main loop. Never g_main_context_invoke: from a thread of its own it
// runs the work in place whenever the main thread is not inside the loop at that moment,
// and GTK must only ever be touched on the main thread.
inline void post_to_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr) {
    g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, destroy);
}

// Queues `work` for the main loop without waiting for it; in order with other queued work.
inline void post_work_to_main(std::function<void()> work) {
    post_to_main(
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Ends a call of webkit_web_view_call_async_javascript_function: whether it returned true.
inline bool finish_true(GObject* view, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool yes = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    return yes;
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkApp::Impl* app = nullptr;
    std::map<std::string, std::vector<std::int64_t>, std::less<>> listeners;  // event -> handler ids
    std::optional<std::vector<std::string>> drawn_edges;  // the bands a glow window draws; absent otherwise
    std::int64_t band_px = 0;
    std::string url;  // the address it was given, for a rebuild after its web process ended
    bool unmanaged = false;     // override-redirect (WindowSpec::unmanaged)

    // What its view is; written where views are made (web_views.cpp) and read elsewhere.
    bool loaded = false;        // its first page has finished loading
    bool compositing = false;   // its view draws through WebKit's compositing
    bool process_gone = false;  // its web process ended; the view waits to be rebuilt
    bool process_starting = false;  // its view started a web process of its own (until loaded)
    // A page window left in a web process apart from the glows' (process_renewal.cpp), and
    // what its page handed over for the next view to take (JSON text), if anything.
    bool apart = false;
    std::optional<std::string> handed_over;

    // A glow window: its page stands still and the shell moves the window's opacity (see
    // GlowMotion and `compositing`), and its life on screen, changed only in glow_windows.cpp
    // and dismissal_handover.cpp.
    std::optional<GlowMotion> motion;
    GlowLife life;
    // Where it was put, in application pixels: GTK forgets a toplevel's place once it is
    // hidden and unrealized, as a window made anew for a compositor is.
    std::optional<std::pair<int, int>> place;
    // Runs once, when the first window of its glow is first on screen (App::when_first_shown);
    // shared by the windows of one glow.
    std::shared_ptr<std::function<void()>> first_shown;

    // A still glow's page drawn again while shown piles over what the view holds (see
    // Impl::refresh_step): the view is then narrowed by a pixel and widened back, which gives it
    // a fresh copy of the page each time. `Settling`: widened back and drawn, watched a little
    // longer for a drawing laid over it. Changed only in copy_refresh.cpp.
    struct CopyRefresh {
        enum class Step { None, Pending, Narrowed, Widened, Settling } step = Step::None;
        int draws = 0;     // of the step under way, at its size
        int waits = 0;     // times the step's time ran out before the view drew at its size
        int restarts = 0;  // of the refresh under way, for a drawing that came during it
        guint timer = 0;
    } refresh;

    // The page's console lines that the log still takes now: a page cannot flood it.
    struct ConsoleBudget {
        double tokens = 0;
        gint64 refilled_us = 0;
        std::uint64_t dropped = 0;
    } console;
};

// Gives the window's X window an empty input shape: every pointer event passes through it.
void clear_input_shape(GtkWidget* window);
// Cuts a glow window's visible shape to its bands while nothing composites the screen.
void apply_band_shape(Window& w);
// The window's opacity on its X window, which the compositor applies.
void set_window_opacity(Window& w, double opacity);
// A glow window whose opacity carries its motion gets the opacity its motion has at `now_ms`.
void set_motion_opacity(Window& w, double now_ms);
// The shell's one clock for glow motion, in ms.
inline double clock_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }
// How a view draws. Without WebKit's compositing a transparent page that changes while shown
// piles each frame over the last; a page that stands still is drawn exactly, and costs a
// fraction of a composited one (no GL at all). So a glow's page always stands still while
// shown: the window's opacity moves the pulse and the fades while the screen is composited,
// and without a compositor, where the window's opacity means nothing, the glow is drawn steady
// at its style's opacity (a page animating itself there would cost a core and still show one
// colour, each frame laid over the last). Every view is made still, a glow with a completion
// effect too, so that one spare serves any glow; a glow's view turns composited only when its
// page is handed the effect, on a composited screen (dismissal_handover.cpp).
bool screen_composited();
// A glow window or spare, which lives in the glows' web process; the pages' windows share it
// unless they were left apart (Window::apart).
inline bool is_glow(const Window& w) { return w.motion.has_value(); }
inline bool in_glows_process(const Window& w) { return is_glow(w) || !w.apart; }
// The address a window's page loads: its own, with "still=1" for a glow.
std::string page_path(const Window& w);
// From now on a destroyed web view lets go of the hidden children WebKit gives it but never
// releases (view_children.cpp). Once per process; later calls do nothing.
void release_unlisted_view_children();

struct GtkApp::Impl {
    GtkApp* self = nullptr;
    ShellOptions options;
    WebKitWebContext* context = nullptr;
    std::thread::id main_thread;
    Dispatcher* dispatcher = nullptr;
    std::function<bool(std::string_view, WindowEvent)> window_events;
    int exit_status = 0;
    std::atomic<bool> restart_requested{false};
    GMainLoop* loop = nullptr;
    GMainLoop* message_loop = nullptr;  // while show_message waits for its window to close

    // Main thread only.
    std::vector<std::unique_ptr<Window>> windows;
    // A copy of the labels for questions from other threads.
    mutable std::mutex labels_mutex;
    std::vector<std::string> labels;

    Window* make_window(const std::string& label, const std::string& url, const std::string& title, bool transparent,
                        bool spare = false, std::optional<GlowMotion> motion = std::nullopt,
                        bool unmanaged = false);
    Window* make_spec_window(const WindowSpec& spec, bool spare);

    // Every view shares one web process: a new view is made related to a live one, so that it
    // needs no process start and costs a page, not a process. The settings page shares it too:
    // a second process costs some 27 MB at rest. Only once a glow has shown beside a shown page
    // window, or while a page holds something unsaved when the glows' process is renewed, does
    // that page keep a process apart (process_renewal.cpp). A crash of either is recovered
    // below. Each view keeps its own content manager (the sender check) and settings; the
    // console script is one for all.
    WebKitUserScript* console_script = nullptr;
    // A live view in the process `like` belongs in (in_glows_process) to relate a new one to:
    // one that is not composited, as every new view is made still.
    WebKitWebView* live_view(const Window& like) const;
    // Gives the window a new view (and content manager) in its web process; a page that was
    // handed over from the view before finds it at its start.
    void make_view(Window& w);

    // After the web process ends: every window gets a new view under its label showing its
    // page again, and the spares are made anew.
    bool recovery_pending = false;
    gint64 last_recovery_us = 0;
    void recover_views_later();
    void recover_views();
    // A new view in the window, under the same label, loading the address it was given last.
    void rebuild_view(Window& w);
    // Views whose way of drawing no longer fits the screen are made anew; so are spares.
    void follow_compositing();

    // Hidden glow windows whose page has loaded, kept one per monitor: a glow built from one
    // only navigates a running view instead of starting a web process and a first load.
    std::optional<WindowSpec> spare_spec;
    std::vector<std::unique_ptr<Window>> spares;
    bool replenish_pending = false;
    // Hands a spare the window's label and address; `ready` runs once its page shows the new
    // address. Nothing when no spare fits.
    Window* take_spare(const WindowSpec& spec, std::function<void()> ready);
    void replenish_spares_later(guint delay_ms);
    std::size_t spares_wanted() const;  // one per monitor

    // The glows' web process is replaced by a fresh one after this many glow pages, while no
    // glow exists (process_renewal.cpp); 0: never. `anchor_override`, while set, is the view
    // new views are related to (null: none, a new process).
    std::size_t renew_after_pages = 10;
    std::size_t pages_made = 0;
    bool page_shown_beside_glows = false;
    guint renewal_timer = 0;
    std::vector<std::unique_ptr<Window>> fresh_spares;  // loading in the new process, in no list yet
    std::optional<WebKitWebView*> anchor_override;
    void note_page_made(const Window& w);
    void check_glows_beside_pages();
    bool renewal_due() const;
    void poll_renewal();
    bool renewal_step();  // false once done
    bool process_start_in_flight() const;
    // Hidden page windows apart from the glows' process hand their page over and get a view
    // beside the spares; one that holds anything unfinished stays until it does not.
    int handing_over = 0;
    GCancellable* hand_over_cancel = nullptr;
    bool pages_apart() const;
    void move_pages_beside_spares();
    void drop_fresh_spares();
    void stop_renewal();

    // The one clock of all still glows: it sets each shown window's opacity from its motion
    // (motion_clock.cpp).
    guint motion_clock = 0;
    // A show request: a glow whose page is still loading waits for it, as one shown while
    // loading stalls; any other window shows at once.
    void request_show(Window& w);
    void show_window(Window& w);
    // The window's page has loaded: a glow waiting for it shows once its page has drawn.
    void page_loaded(Window& w);
    // Shows a glow whose page has loaded once the page has built its glow: a loaded page's
    // scripts may have yet to run, and the fade-in starts with the showing.
    void show_when_drawn(Window& w);
    void run_motion_clock();
    bool tick_motion();
    // A glow's dismissal (dismissal_handover.cpp): its fade-out starts on the clock, or, when
    // its effect animates the page, the page takes over the pulse and the fade and plays it.
    // True when the page was handed the dismissal (it needs no event then).
    bool begin_dismissal(Window& w);
    // A dismissed glow whose page can no longer play its effect (its view is to be made anew,
    // or its page never answered the hand-over) closes at once. True when it was closed.
    bool close_if_dismissed(Window& w);
    // A view made anew starts without a copy to refresh.
    void forget_refresh(Window& w);
    // Closes the window; one whose page plays the effect gets the close delay counted from the
    // moment the effect was seen, not from the dismissal request.
    void close_window(Window& w);
    void close_later(const std::string& label, double ms);
    // A shown still glow's view has drawn (copy_refresh.cpp): anything but a step of its own
    // refresh may be the page drawn over itself, and the refresh follows shortly.
    void view_drawn(Window& w);
    void refresh_step(Window& w);
    void refresh_shown_glows(const Window& except);

    // Follows the screen's compositing: glow windows are reshaped when it comes or goes.
    bool watching_compositing = false;
    void watch_compositing(GdkScreen* screen);

    // Unmanaged glows stay above the managed windows and below other programs' override-
    // redirect windows (menus, tooltips, lock screens), from the moment they map; nobody else
    // stacks them (stacking.cpp). The root's children are watched only while a glow is on
    // screen, and a change is looked at once per burst.
    bool watching_stacking = false;
    long root_mask_before = 0;  // what the root's events were before the watch added its own
    guint stacking_check = 0;
    void watch_stacking();
    void unwatch_stacking();
    void check_stacking_later();
    // `mapped`: a glow has just been mapped, which put it on top of everything.
    void place_glows_in_stack(bool mapped);
    // Gives every unmanaged window a new X window, for a compositor that has just started
    // (window_recreation.cpp).
    void renew_unmanaged_windows();
    guint renew_timer = 0;
    void renew_unmanaged_windows_later();

    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (w->label == label) return w.get();
        return nullptr;
    }
    void publish_labels() {
        std::lock_guard lock(labels_mutex);
        labels.clear();
        for (auto& w : windows) labels.push_back(w->label);
    }

    bool is_local(WebKitWebView* view) const {
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr) return false;
        const std::string origin = std::string(config::kOrigin) + "/";
        return std::string_view(uri).starts_with(origin);
    }

    // Pushes an event into one window's page, to its listeners (or one of them).
    void deliver(Window& w, std::string_view event, const std::string& payload_json,
                 std::optional<std::int64_t> only_id = std::nullopt);
    void emit_main(std::optional<std::string> target, std::string event, std::string payload_json);
};

// The bridge: a page's call of a command or of the shell's event functions.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data);
// A page's console lines, uncaught errors and policy violations, into the log (target
// "webview"): the program's own script in every view sends them to a handler of its own.
void listen_to_console(Window& w);
// The program's own URL scheme, and the navigation rules that keep views on it.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

Monitor to_monitor(GdkMonitor* m);

// A window looked up again by its label when an asynchronous call or a timer ends: it may be gone.
struct WindowRef {
    GtkApp::Impl* impl;
    std::string label;
};
// Runs `fn` on the window `ms` from now, if it is still there then.
guint on_window_later(GtkApp::Impl* impl, const std::string& label, guint ms, void (*fn)(GtkApp::Impl&, Window&));

// Runs `action` on the window with this label, on the main thread.
template <typename F>
Result<void> with_window(GtkApp& app, GtkApp::Impl& impl, std::string_view label, F&& action) {
    Result<void> result;
    app.run_on_main([&] {
        Window* w = impl.find(label);
        if (w == nullptr) {
            result = failf("window {} not found", label);
            return;
        }
        action(*w);
    });
    return result;
}

}  // namespace vorlix::shell
