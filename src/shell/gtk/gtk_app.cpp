/*
 * Runs the program's GTK and WebKit side: each Window pairs a toplevel with a web view and its own
 * content manager, pages reach the program through one script message handler (shell event
 * commands answered here, every other command sent to the Dispatcher and answered later on the
 * main thread), and a private URI scheme serves assets with their security policy. Hidden spare
 * glow windows are kept loaded so that a glow can be built by readdressing one. GTK is touched
 * only on the main thread: public methods called elsewhere go through run_on_main, which posts the
 * work and blocks until it has run, while a mutex-guarded copy of the labels answers other
 * threads.
 */
#include "shell/gtk/gtk_app.hpp"
#include "shell/icon.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "json_write.hpp"
#include "logging.hpp"

namespace vorlix::shell {

namespace {

// The script message handler's name; the signal detail "::vorlix" in make_window must match it, or
// no message reaches on_script_message.
constexpr const char* kHandlerName = "vorlix";

// Queues work for the main loop. Never g_main_context_invoke: from a thread of its own it
// runs the work in place whenever the main thread is not inside the loop at that moment,
// and GTK must only ever be touched on the main thread.
void post_to_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr) {
    // The work runs as an idle source on the default main context; `destroy`, when given, frees
    // `data` once the source is removed.
    g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, destroy);
}

// Event names travel into pages and logs: keep them to a plain alphabet.
bool valid_event_name(std::string_view name) {
    // An empty name is refused outright.
    if (name.empty()) return false;
    for (char c : name) {
        // Letters, digits and - / : _ only; anything else, including spaces and quotes, fails the
        // whole name.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Encodes text as a JSON string literal: rejections are sent this way so that the page's bridge
// can parse them back.
std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

}  // namespace

// One shell window. Its address is the data of every signal it connects, so it lives behind a
// unique_ptr in either windows or spares and never moves.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkApp::Impl* app = nullptr;
    // Handler ids registered by the page with listen, per event name; std::less<> lets deliver
    // look an event up by string_view.
    std::map<std::string, std::vector<std::int64_t>, std::less<>> listeners;  // event -> handler ids
    // Edge names "top", "bottom", "left" and "right"; any other name is skipped, and an empty list
    // means no shape is applied at all.
    std::vector<std::string> drawn_edges;  // the bands a glow window draws
    // The band's width in physical pixels, divided by the scale factor before use.
    std::int64_t band_px = 0;
    // Set on the first finished load and never cleared; take_spare and spare_count count only
    // spares with it set.
    bool loaded = false;  // its first page has finished loading
};

// On a screen without a compositor an RGBA window shows black wherever it draws nothing:
// there the window's visible shape is cut to its bands; with a compositor it is whole.
static void apply_band_shape(Window& w) {
    // Before realisation there is no GdkWindow to shape; the map handler applies the shape later.
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    if (gdk_window == nullptr || w.drawn_edges.empty()) return;
    if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        // A null region drops any shape, so the whole window shows.
        gdk_window_shape_combine_region(gdk_window, nullptr, 0, 0);
        return;
    }
    const int width = gtk_widget_get_allocated_width(w.window);
    const int height = gtk_widget_get_allocated_height(w.window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    // Example: band_px 24 at scale 2 gives a 12-pixel band, clamped to 0..max(width, height).
    const int band = static_cast<int>(std::clamp<std::int64_t>(w.band_px / scale, 0, std::max(width, height)));
    // The bands are unioned; when no edge name matches, the region stays empty and nothing of the
    // window shows.
    cairo_region_t* region = cairo_region_create();
    for (const auto& edge : w.drawn_edges) {
        cairo_rectangle_int_t r{0, 0, 0, 0};
        if (edge == "top") r = {0, 0, width, band};
        else if (edge == "bottom") r = {0, height - band, width, band};
        else if (edge == "left") r = {0, 0, band, height};
        else if (edge == "right") r = {width - band, 0, band, height};
        else continue;
        cairo_region_union_rectangle(region, &r);
    }
    // The region is destroyed right after being applied.
    gdk_window_shape_combine_region(gdk_window, region, 0, 0);
    cairo_region_destroy(region);
}

// All of the shell's state; everything but labels and the reply context's creation belongs to the
// main thread.
struct GtkApp::Impl {
    GtkApp* self = nullptr;
    ShellOptions options;
    WebKitWebContext* context = nullptr;
    JSCContext* jsc = nullptr;  // one for every reply value: making one per reply is slow

    // Made on first use: a JavaScriptCore context made before the first page starts loading
    // keeps WebKit from ever starting its web process.
    JSCContext* reply_context() {
        // Freed in the destructor, once; every reply after the first reuses it.
        if (jsc == nullptr) jsc = jsc_context_new();
        return jsc;
    }
    // Recorded by init; on_main_thread compares the calling thread against it.
    std::thread::id main_thread;
    // Without a dispatcher, every command other than a plugin command is rejected as not found.
    Dispatcher* dispatcher = nullptr;
    // Returns true to keep a window open when it is asked to close (on_delete_event).
    std::function<bool(std::string_view, WindowEvent)> window_events;
    AppStateSlot state;
    // Set by exit and returned from run.
    int exit_status = 0;
    GMainLoop* loop = nullptr;

    // Main thread only.
    std::vector<std::unique_ptr<Window>> windows;
    // A copy of the labels for questions from other threads.
    mutable std::mutex labels_mutex;
    // Refreshed by publish_labels whenever windows changes: a new non-spare window, a taken spare,
    // a destroyed window.
    std::vector<std::string> labels;

    Window* make_window(const std::string& label, const std::string& url, const std::string& title, bool transparent,
                        bool spare = false);
    Window* make_spec_window(const WindowSpec& spec, bool spare);

    // Hidden glow windows whose page has loaded, kept one per monitor: a glow built from one
    // only navigates a running view instead of starting a web process and a first load.
    std::optional<WindowSpec> spare_spec;
    // Spares are never in windows, so find, the labels and event delivery never see them.
    std::vector<std::unique_ptr<Window>> spares;
    // At most one replenishing timer is pending at a time.
    bool replenish_pending = false;
    // Hands a spare the window's label and address; `ready` runs once its page shows the new
    // address. Nothing when no spare fits.
    Window* take_spare(const WindowSpec& spec, std::function<void()> ready);
    void replenish_spares_later(guint delay_ms);

    // Follows the screen's compositing: glow windows are reshaped when it comes or goes.
    bool watching_compositing = false;
    void watch_compositing(GdkScreen* screen) {
        // The handler is connected only once, on the screen of the first shaped window.
        if (watching_compositing) return;
        watching_compositing = true;
        g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                             // Only windows are reshaped here; a spare reshapes through its own
                             // size-allocate and map handlers.
                             for (auto& w : static_cast<Impl*>(data)->windows) apply_band_shape(*w);
                         }),
                         this);
    }

    Window* find(std::string_view label) {
        // Linear search by exact label; main thread only.
        for (auto& w : windows)
            if (w->label == label) return w.get();
        return nullptr;
    }
    void publish_labels() {
        // Held while rewriting, so window_labels and has_window on other threads see the whole
        // list or none of it.
        std::lock_guard lock(labels_mutex);
        labels.clear();
        for (auto& w : windows) labels.push_back(w->label);
    }

    bool is_local(WebKitWebView* view) const {
        const char* uri = webkit_web_view_get_uri(view);
        // A view with no address yet counts as not local.
        if (uri == nullptr) return false;
        // The trailing "/" keeps an address that merely begins with the same host text from
        // passing.
        const std::string origin = std::string(config::kOrigin) + "/";
        return std::string_view(uri).starts_with(origin);
    }

    void deliver(Window& w, std::string_view event, const std::string& payload_json,
                 std::optional<std::int64_t> only_id = std::nullopt) {
        const auto it = w.listeners.find(event);
        // An event nobody listens to is not sent into the page at all.
        if (it == w.listeners.end() || it->second.empty()) return;
        // Arrays do not cross into the page as arguments: the ids go as JSON text.
        std::string ids = "[";
        for (auto id : it->second) {
            // With only_id, just that handler is listed; an only_id matching none still sends an
            // empty list.
            if (only_id && *only_id != id) continue;
            // A comma goes before every id but the first: size above 1 means something follows
            // "[".
            if (ids.size() > 1) ids += ",";
            ids += std::to_string(id);
        }
        ids += "]";
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        // The a{sv} entries become the function body's arguments named event, payload and ids.
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
        g_variant_builder_add(&args, "{sv}", "ids", g_variant_new_string(ids.c_str()));
        // The payload goes in as an argument: no script text is built from it.
        webkit_web_view_call_async_javascript_function(
            w.view, "if (window.__vorlixShell) window.__vorlixShell.dispatch(event, payload, JSON.parse(ids));", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // The script's value is not used, only released.
                if (value) g_object_unref(value);
                if (error) {
                    log::warn("vorlix_shell", "event delivery failed: {}", error->message);
                    g_error_free(error);
                }
            },
            nullptr);
    }

    // Without a target every window gets the event; with one, only windows with that label. Spares
    // never do.
    void emit_main(std::optional<std::string> target, std::string event, std::string payload_json) {
        for (auto& w : windows)
            if (!target || w->label == *target) deliver(*w, event, payload_json);
    }
};

// ---- script messages: the command bridge ----

namespace {

// May be called on any thread by the dispatcher's responder: the answer is copied to the heap and
// finished on the main thread.
void answer_on_main(GtkApp::Impl* app, WebKitScriptMessageReply* reply, bool resolved, std::string json) {
    struct Answer {
        GtkApp::Impl* app;
        WebKitScriptMessageReply* reply;
        bool resolved;
        std::string json;
    };
    auto* answer = new Answer{app, reply, resolved, std::move(json)};
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Answer*>(data);
            if (a->resolved) {
                // A resolved answer is its JSON text as a JavaScript string, parsed by the page.
                JSCValue* value = jsc_value_new_string(a->app->reply_context(), a->json.c_str());
                webkit_script_message_reply_return_value(a->reply, value);
                g_object_unref(value);
            } else {
                // A rejection can only carry a message text: the page's bridge parses it back.
                webkit_script_message_reply_return_error_message(a->reply, a->json.c_str());
            }
            // Drops the reference taken in on_script_message before dispatching; the Answer itself
            // is freed by the destroy notify.
            webkit_script_message_reply_unref(a->reply);
            return G_SOURCE_REMOVE;
        },
        answer, [](gpointer data) { delete static_cast<Answer*>(data); });
}

void reject_now(WebKitScriptMessageReply* reply, std::string_view text) {
    // Answers at once, on the calling thread, with the text as a JSON string literal.
    webkit_script_message_reply_return_error_message(reply, json_string(text).c_str());
}

// The shell's own event commands. Returns the reply's JSON text or a rejection text.
std::expected<std::string, std::string> event_command(GtkApp::Impl& app, Window& w, std::string_view cmd,
                                                      const nlohmann::json& args) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        const auto it = args.find(key);
        // Missing or not a string: nullopt.
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id_arg = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = args.find(key);
        // Only JSON integers count: a number written with a fraction, such as 1.0, is refused.
        if (it == args.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    // Every event command needs a valid event name first, unlisten included.
    const auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return std::unexpected(fmt::format("{}: invalid event name", cmd));
    if (cmd == "plugin:event|listen") {
        const auto id = id_arg("handler");
        if (!id) return std::unexpected(fmt::format("{}: missing handler id", cmd));
        // Ids are appended as given, duplicates included; the reply echoes the id.
        w.listeners[*event].push_back(*id);
        return std::to_string(*id);
    }
    if (cmd == "plugin:event|unlisten") {
        const auto id = id_arg("eventId");
        if (!id) return std::unexpected(fmt::format("{}: missing eventId", cmd));
        // Removes every copy of the id; an unknown event or id is not an error.
        if (auto it = w.listeners.find(*event); it != w.listeners.end()) std::erase(it->second, *id);
        return std::string(kNullResult);
    }
    const auto payload_it = args.find("payload");
    // A missing payload becomes JSON null; the rest is dumped compactly, with invalid UTF-8
    // replaced instead of throwing.
    const std::string payload = payload_it == args.end() ? "null" : payload_it->dump(-1, ' ', false,
                                                                                      nlohmann::json::error_handler_t::replace);
    if (cmd == "plugin:event|emit") {
        // Sent to every window, the sender included.
        app.emit_main(std::nullopt, *event, payload);
        return std::string(kNullResult);
    }
    if (cmd == "plugin:event|emit_to") {
        const auto target = text_arg("target");
        if (!target) return std::unexpected(fmt::format("{}: missing target", cmd));
        app.emit_main(*target, *event, payload);
        return std::string(kNullResult);
    }
    // Any other plugin:event| command.
    return std::unexpected(fmt::format("{} is not available", cmd));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    // One handler per window: the data names the window whose page sent the message.
    auto* w = static_cast<Window*>(data);
    GtkApp::Impl& app = *w->app;

    // Only the program's own pages may call anything; frames cannot load (frame-src 'none')
    // and navigation off the scheme is refused, so the view's page is the sender.
    if (!app.is_local(w->view)) {
        reject_now(reply, "calls are accepted only from the program's own pages");
        return TRUE;
    }
    // The message must be a JavaScript string holding JSON text, not an object.
    if (!jsc_value_is_string(message)) {
        reject_now(reply, "invalid bridge message: expected the JSON text of {cmd, args}");
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    // The parse does not throw; a failure shows as a discarded value.
    auto parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    g_free(raw);
    if (parsed.is_discarded() || !parsed.is_object()) {
        reject_now(reply, "invalid bridge message: expected the JSON text of {cmd, args}");
        return TRUE;
    }
    const auto cmd_it = parsed.find("cmd");
    if (cmd_it == parsed.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty()) {
        reject_now(reply, "invalid bridge message: no command name");
        return TRUE;
    }
    const std::string cmd = cmd_it->get<std::string>();
    // Arguments default to an empty object; present but of another type, the message is rejected.
    nlohmann::json args = nlohmann::json::object();
    if (const auto it = parsed.find("args"); it != parsed.end()) {
        if (!it->is_object()) {
            reject_now(reply, fmt::format("invalid bridge message: the arguments of {} are not an object", cmd));
            return TRUE;
        }
        args = std::move(*it);
    }

    if (cmd.starts_with("plugin:")) {
        // Plugin commands are checked against the configured permissions for this window's label
        // before anything runs.
        if (!config::shell_command_allowed(app.options.context, w->label, true, cmd)) {
            reject_now(reply, fmt::format("{} not allowed on window \"{}\"", cmd, w->label));
            return TRUE;
        }
        // Only plugin:event| commands are handled; any other plugin command is refused.
        auto answer = cmd.starts_with("plugin:event|") ? event_command(app, *w, cmd, args)
                                                       : std::unexpected(fmt::format("{} is not available", cmd));
        if (answer) {
            // Plugin commands are answered at once, on the main thread.
            JSCValue* value = jsc_value_new_string(app.reply_context(), answer->c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            reject_now(reply, answer.error());
        }
        return TRUE;
    }

    // Checked before the reply is referenced, so a rejection here needs no unref.
    if (app.dispatcher == nullptr) {
        reject_now(reply, fmt::format("Command {} not found", cmd));
        return TRUE;
    }
    // The reply outlives this handler: the dispatcher may answer later, from any thread, and
    // answer_on_main releases it.
    webkit_script_message_reply_ref(reply);
    // The call carries the command, its arguments and the sender's label, with a responder that
    // posts the answer back to the main thread.
    Call call{cmd, std::move(args), w->label,
              Responder([impl = &app, reply](bool resolved, std::string json) {
                  answer_on_main(impl, reply, resolved, std::move(json));
              })};
    app.dispatcher->dispatch(std::move(call));
    return TRUE;
}

// ---- the program's own URL scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // Serves every view on the shared context.
    auto* app = static_cast<GtkApp::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = std::string(config::kOrigin) + "/";
    // No asset table, no address, or an address outside the program's origin: not found.
    if (app->options.assets == nullptr || uri == nullptr || !std::string_view(uri).starts_with(origin)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Looks the path up with the configured security policy.
    auto served = serve(*app->options.assets, webkit_uri_scheme_request_get_path(request),
                        app->options.context.content_security_policy);
    if (!served) {
        // The whole error chain goes into the failure's text.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().chain().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap; the stream reads it in place, and the string is deleted when the
    // stream is finalised, through its object data.
    auto* body = new std::string(std::move(served->body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "vorlix-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
    // The response's length is the body's size in bytes.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The security policy header only when the asset has one; no-store keeps pages from reusing a
    // cached copy.
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Our references are dropped once the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
}

// Navigation stays on the program's scheme; no page opens new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Every request for a new window is ignored.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        const std::string origin = std::string(config::kOrigin) + "/";
        // about:blank carries nothing and may call nothing: harmless to allow.
        if (uri == nullptr || (!std::string_view(uri).starts_with(origin) && std::string_view(uri) != "about:blank")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Any other decision, such as a response, gets WebKit's default handling.
    return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    log::warn("vorlix_shell", "window {} failed to load {}: {}", static_cast<Window*>(data)->label, uri ? uri : "",
              error ? error->message : "");
    // FALSE lets the default handling of the failure run after the log.
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Only finished loads count; loaded stays true for every later load.
    if (event != WEBKIT_LOAD_FINISHED) return;
    static_cast<Window*>(data)->loaded = true;
    const char* uri = webkit_web_view_get_uri(view);
    log::debug("vorlix_shell", "window {} loaded {}", static_cast<Window*>(data)->label, uri ? uri : "");
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    // Any reason other than a crash is logged as out of memory.
    log::warn("vorlix_shell", "the web process of window {} ended ({})", static_cast<Window*>(data)->label,
              reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A handler returning true keeps the window open; without a handler it closes.
    if (w->app->window_events && w->app->window_events(w->label, WindowEvent::CloseRequested)) return TRUE;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The app is read before the erase, which frees the Window that `w` points to.
    GtkApp::Impl* app = w->app;
    // A window is in only one of the two lists; erasing from both covers either.
    std::erase_if(app->windows, [w](const std::unique_ptr<Window>& p) { return p.get() == w; });
    std::erase_if(app->spares, [w](const std::unique_ptr<Window>& p) { return p.get() == w; });
    app->publish_labels();
}

Monitor to_monitor(GdkMonitor* m) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    // Example: a 1920×1080 monitor at scale 2 reports 3840×2160.
    const int scale = gdk_monitor_get_scale_factor(m);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;  // the output name under X11
    // GDK reports application pixels; the program works in physical ones.
    out.x = geometry.x * scale;
    out.y = geometry.y * scale;
    out.width = static_cast<std::uint32_t>(geometry.width * scale);
    out.height = static_cast<std::uint32_t>(geometry.height * scale);
    out.work_area = {work.x * scale, work.y * scale, static_cast<std::uint32_t>(work.width * scale),
                     static_cast<std::uint32_t>(work.height * scale)};
    out.scale_factor = scale;
    return out;
}

}  // namespace

// ---- GtkApp ----

GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkApp::~GtkApp() {
    // Each window's handlers are disconnected before it is destroyed, so on_destroy does not erase
    // from the list being walked.
    for (auto* list : {&impl_->windows, &impl_->spares}) {
        for (auto& w : *list) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        list->clear();
    }
    // Only made if a reply ever needed it.
    if (impl_->jsc) g_object_unref(impl_->jsc);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<GtkApp>> GtkApp::init(int& argc, char**& argv, ShellOptions options) {
    // Fails when there is no display to open.
    if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
    {
        // The windows' icon, compiled in; its pixels are static, so the pixbuf only borrows them.
        const auto icon = default_window_icon_rgba();
        // The stride is four bytes per pixel for 8-bit RGBA: side * 4.
        const int side = static_cast<int>(kDefaultWindowIconSize);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                                     nullptr, nullptr);
        // The default icon holds its own reference, so ours is dropped at once.
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->main_thread = std::this_thread::get_id();
    // The loop runs on the default main context, where post_to_main queues its work.
    impl->loop = g_main_loop_new(nullptr, FALSE);
    impl->context = webkit_web_context_get_default();
    // Registered before any view exists, as WebKit requires.
    webkit_web_context_register_uri_scheme(impl->context, std::string(config::kScheme).c_str(), on_scheme_request,
                                           impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    // The scheme is treated as a secure origin and may take cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
    return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

// Read on the main thread by on_script_message for every non-plugin command.
void GtkApp::set_dispatcher(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }

void GtkApp::set_window_event_handler(std::function<bool(std::string_view, WindowEvent)> handler) {
    impl_->window_events = std::move(handler);
}

AppStateSlot& GtkApp::state_slot() { return impl_->state; }
const AppStateSlot& GtkApp::state() const { return impl_->state; }

namespace {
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
}  // namespace

// A new window with its own view and content manager, registered under its label; its page
// starts loading. Main thread only.
Window* GtkApp::Impl::make_window(const std::string& label, const std::string& url, const std::string& title,
                                  bool transparent, bool spare) {
    // Every handler below gets this Window's address, stable because it stays behind its
    // unique_ptr.
    auto w = std::make_unique<Window>();
    w->label = label;
    w->app = this;
    w->content = webkit_user_content_manager_new();
    // One content manager per view: a message's manager tells which view sent it.
    g_signal_connect(w->content, "script-message-with-reply-received::vorlix", G_CALLBACK(on_script_message), w.get());
    // Registered in the page's default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // No inspector; console output to stdout only when the options ask for it; scripts cannot open
    // windows.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Every view shares one web context, and with it the program's scheme.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           w->content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(w->content);  // the view holds it
    // The policy handler needs no window: it judges only the address.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    if (transparent) {
        // An RGBA visual before realisation, and a view that paints nothing of its own.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
            gtk_widget_set_visual(w->window, rgba);
        // Paintable, so GTK does not fill the background under the clear view.
        gtk_widget_set_app_paintable(w->window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

    // The url is appended to the origin as it stands: one starting with "/" gives an address that
    // is_local accepts.
    const std::string uri = std::string(config::kOrigin) + url;
    webkit_web_view_load_uri(w->view, uri.c_str());
    // Spares stay out of the labels.
    auto& list = spare ? spares : windows;
    list.push_back(std::move(w));
    if (!spare) publish_labels();
    return list.back().get();
}

Result<void> GtkApp::create_window(const config::WindowConfig& def) {
    Result<void> result;
    run_on_main([&] {
        // Labels are unique: a second window with the same label fails and nothing is built.
        if (impl_->find(def.label)) {
            result = failf("a window labelled {} already exists", def.label);
            return;
        }
        Window* w = impl_->make_window(def.label, def.url, def.title, false);
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_default_size(window, def.width, def.height);
        // Minimum size hints only when either minimum is positive.
        if (def.min_width > 0 || def.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = def.min_width;
            hints.min_height = def.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (def.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(window, def.resizable);
        gtk_window_set_decorated(window, def.decorations);
        // Left hidden unless the definition asks for it to show.
        if (def.visible) gtk_widget_show(w->window);
    });
    return result;
}

Window* GtkApp::Impl::make_spec_window(const WindowSpec& spec, bool spare) {
    Window* w = make_window(spec.label, spec.url, spec.title, spec.transparent, spare);
    w->drawn_edges = spec.drawn_edges;
    w->band_px = spec.band_px;
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    // A window that takes no focus keeps it when mapped, and so does its view.
    if (!spec.focusable) {
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
    }
    // A spare gets the shape handlers whatever its spec says, since it may become a glow; other
    // windows only when they draw bands.
    if (spare || !w->drawn_edges.empty()) {
        // Keeps the window's visible shape to its bands while nothing composites the screen.
        g_signal_connect(w->window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                             apply_band_shape(*static_cast<Window*>(data));
                         }),
                         w);
        g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             apply_band_shape(*static_cast<Window*>(data));
                         }),
                         w);
        // Connected only once, by the watching flag.
        watch_compositing(gtk_widget_get_screen(w->window));
    }
    // A spare is never shown here: take_spare hands it over hidden.
    if (spec.visible && !spare) gtk_widget_show(w->window);
    return w;
}

namespace {
// A spare can stand in for a window of the same page (the query may differ) whose options
// are all the spare's own.
bool fits_spare(const WindowSpec& spare, const WindowSpec& b) {
    // Query and fragment are cut off: "/a.html?x=1#y" and "/a.html" are the same page.
    const auto page = [](std::string_view url) { return url.substr(0, url.find_first_of("?#")); };
    // Title, bands, size and visibility are not compared: take_spare sets or leaves those.
    return page(spare.url) == page(b.url) && spare.resizable == b.resizable && spare.decorations == b.decorations &&
           spare.transparent == b.transparent && spare.always_on_top == b.always_on_top &&
           spare.focusable == b.focusable && spare.skip_taskbar == b.skip_taskbar;
}
}  // namespace

Window* GtkApp::Impl::take_spare(const WindowSpec& spec, std::function<void()> ready) {
    // No spare spec, a visible spec, or a mismatch gives nullptr, and build_window makes a new
    // window instead.
    if (!spare_spec || spec.visible || !fits_spare(*spare_spec, spec)) return nullptr;
    // Only a spare whose page has loaded is any faster than a new window.
    const auto it = std::find_if(spares.begin(), spares.end(), [](const auto& s) { return s->loaded; });
    if (it == spares.end()) return nullptr;
    // The unique_ptr moves, not the Window, so its signal handlers still point at it.
    std::unique_ptr<Window> w = std::move(*it);
    spares.erase(it);
    w->label = spec.label;
    w->drawn_edges = spec.drawn_edges;
    w->band_px = spec.band_px;
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    // From here find sees it under its new label.
    windows.push_back(std::move(w));
    publish_labels();
    Window* taken = windows.back().get();
    // Later, so that building the next spare does not compete with this glow's first frame.
    replenish_spares_later(1500);

    // A page that takes a new address in place draws the new glow without a load; any
    // other page (or one still loading) is loaded anew.
    struct Swap {
        WebKitWebView* view;
        std::string uri;
        std::function<void()> ready;
    };
    // The view is referenced so that it survives until the script's callback, even if the window
    // is destroyed first.
    auto* swap = new Swap{taken->view, std::string(config::kOrigin) + spec.url, std::move(ready)};
    g_object_ref(swap->view);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(spec.url.c_str()));
    // The script asks the page up to 100 times, 10 ms apart (about a second), to take the new
    // address in place; true means it did.
    webkit_web_view_call_async_javascript_function(
        taken->view,
        // The page's scripts start after its load has finished: give them a moment.
        "for (let i = 0; i < 100; i++) {"
        "  const shell = window.__vorlixShell;"
        "  if (shell && shell.replaceAddress && shell.replaceAddress(path)) return true;"
        "  await new Promise((r) => setTimeout(r, 10));"
        "}"
        "return false;",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Owns the Swap from here and frees it on return.
            std::unique_ptr<Swap> swap(static_cast<Swap*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            const bool taken_in_place = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            // Otherwise the new address is loaded anew.
            if (!taken_in_place) webkit_web_view_load_uri(swap->view, swap->uri.c_str());
            g_object_unref(swap->view);
            // `ready` runs either way; after a fresh load it runs once the load has begun, not
            // finished.
            if (swap->ready) swap->ready();
        },
        swap);
    return taken;
}

void GtkApp::Impl::replenish_spares_later(guint delay_ms) {
    // Nothing while a timer is pending or no spare spec is set.
    if (replenish_pending || !spare_spec) return;
    replenish_pending = true;
    g_timeout_add(delay_ms, [](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkApp::Impl*>(data);
        impl->replenish_pending = false;
        // One spare per monitor, at least one; spares still loading count toward the number.
        const auto wanted = static_cast<std::size_t>(std::max(1, gdk_display_get_n_monitors(gdk_display_get_default())));
        while (impl->spares.size() < wanted) {
            WindowSpec spare = *impl->spare_spec;
            // Every spare shares this label; none is in windows, so find never meets it.
            spare.label = "(spare)";
            impl->make_spec_window(spare, true);
        }
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkApp::keep_spares(const WindowSpec& spec) {
    run_on_main([&] {
        // Replaces the spec; spares are then built up to the wanted count.
        impl_->spare_spec = spec;
        impl_->replenish_spares_later(0);
    });
}

std::size_t GtkApp::spare_count() const {
    // Only spares whose page has loaded are counted.
    return static_cast<std::size_t>(
        std::count_if(impl_->spares.begin(), impl_->spares.end(), [](const auto& s) { return s->loaded; }));
}

Result<void> GtkApp::build_window(const WindowSpec& spec) {
    Result<void> result;
    // Off the main thread the build waits until a spare shows its new address, so that the
    // window is never shown with the spare's old page. On the main thread it cannot wait.
    const bool can_wait = !on_main_thread();
    // Shared, so the promise outlives this call when the wait gives up and `ready` runs later.
    auto swapped = std::make_shared<std::promise<void>>();
    bool from_spare = false;
    run_on_main([&] {
        if (impl_->find(spec.label)) {
            result = failf("a window labelled {} already exists", spec.label);
            return;
        }
        // `ready` fulfils the promise once the spare's page has taken, or started loading, the new
        // address.
        from_spare = impl_->take_spare(spec, [swapped] { swapped->set_value(); }) != nullptr;
        if (!from_spare) impl_->make_spec_window(spec, false);
    });
    // A window built anew, or a build on the main thread, returns without waiting.
    if (from_spare && can_wait) {
        using namespace std::chrono_literals;
        // After 3 s the build returns anyway, with only a warning.
        if (swapped->get_future().wait_for(3s) != std::future_status::ready)
            log::warn("vorlix_shell", "window {} took long to show its page", spec.label);
    }
    return result;
}

namespace {
// GTK sizes in application pixels; the program speaks physical ones.
int to_logical(GtkWidget* widget, std::int64_t physical) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    // Integer division truncates: 1001 physical pixels at scale 2 give 500.
    return static_cast<int>(physical / scale);
}
}  // namespace

Result<void> GtkApp::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    return with_window(*this, *impl_, label, [&](Window& w) {
        gtk_window_move(GTK_WINDOW(w.window), to_logical(w.window, x), to_logical(w.window, y));
    });
}

Result<void> GtkApp::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    return with_window(*this, *impl_, label, [&](Window& w) {
        const int lw = to_logical(w.window, width), lh = to_logical(w.window, height);
        // A window that is not resizable keeps its size request, not a resize.
        gtk_widget_set_size_request(w.window, lw, lh);
        gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
    });
}

Result<void> GtkApp::set_dock_type_hint(std::string_view label) {
    // Asks the window manager to treat the window as a dock.
    return with_window(*this, *impl_, label,
                       [](Window& w) { gtk_window_set_type_hint(GTK_WINDOW(w.window), GDK_WINDOW_TYPE_HINT_DOCK); });
}

Result<void> GtkApp::make_click_through(std::string_view label) {
    Result<void> result;
    // `found` reports a missing window; `result` reports one that is not realised yet.
    auto found = with_window(*this, *impl_, label, [&](Window& w) {
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (gdk_window == nullptr) {
            result = fail("not realised");
            return;
        }
        cairo_region_t* empty = cairo_region_create();
        // An empty input region: every click passes through to what lies below.
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
        // Flushed at once, or a click sent right after could still land on the window.
        gdk_display_sync(gtk_widget_get_display(w.window));
    });
    if (!found) return found;
    return result;
}

int GtkApp::run(std::function<Result<void>(GtkApp&)> setup) {
    struct Start {
        GtkApp* app;
        std::function<Result<void>(GtkApp&)> setup;
    };
    auto* start = new Start{this, std::move(setup)};
    // Setup runs as the first idle callback once the loop is running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            auto result = s->setup(*s->app);
            if (!result) {
                if (auto* logger = log::current()) logger->flush();
                fmt::print(stderr, "vorlix: start-up failed: {}\n", result.error().message());
                std::fflush(stderr);
                // A failed start-up flushes the log, prints the error and ends at once, without
                // destructors.
                std::_Exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<Start*>(data); });
    // A session ending (or Ctrl+C) quits cleanly, like "Quit".
    for (int signal : {SIGINT, SIGTERM}) {
        // SIGINT and SIGTERM call exit(0); the source stays connected for any later signal.
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<GtkApp*>(data)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    // Blocks until exit quits the loop, then returns the status it set.
    g_main_loop_run(impl_->loop);
    return impl_->exit_status;
}

bool GtkApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Blocks in the loop like the real one does; the tick only bounds the wait for the deadline.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // A condition already met returns at once, without iterating.
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

void GtkApp::evaluate(std::string_view label, const std::string& body,
                      std::function<void(Result<std::string>)> done) {
    Window* w = impl_->find(label);
    if (w == nullptr) {
        done(failf("window {} not found", label));
        return;
    }
    // The body runs as an async function and its value comes back as JSON text: "return 1 + 1"
    // gives "2", and undefined gives the text "undefined".
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    // The callback is moved to the heap and freed in the completion, whichever way the script
    // ends.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                // A failed script reports the error's message, or "script failed" when there is
                // none.
                std::string message = error ? error->message : "script failed";
                g_clear_error(&error);
                (*cb)(fail(std::move(message)));
                return;
            }
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_string(value);
            std::string out = text ? text : "undefined";
            g_free(text);
            g_object_unref(value);
            (*cb)(std::move(out));
        },
        callback);
}

// The scheme handler reads the table on each request.
void GtkApp::set_assets(const AssetTable* assets) { impl_->options.assets = assets; }

std::vector<std::string> GtkApp::window_labels() const {
    std::lock_guard lock(impl_->labels_mutex);
    // A copy, taken under the lock.
    return impl_->labels;
}

bool GtkApp::has_window(std::string_view label) const {
    std::lock_guard lock(impl_->labels_mutex);
    return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}


Result<void> GtkApp::show(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_widget_show(w.window); });
}
Result<void> GtkApp::hide(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_widget_hide(w.window); });
}
Result<void> GtkApp::unminimize(std::string_view label) {
    return with_window(*this, *impl_, label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Result<void> GtkApp::set_focus(std::string_view label) {
    // Presents the window, which raises it and gives it focus.
    return with_window(*this, *impl_, label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Result<void> GtkApp::close(std::string_view label) {
    // Destroying the window skips delete-event, so the close handler is not asked; on_destroy then
    // removes the window.
    return with_window(*this, *impl_, label, [](Window& w) { gtk_widget_destroy(w.window); });
}

Result<std::vector<Monitor>> GtkApp::available_monitors(std::string_view label) {
    Result<std::vector<Monitor>> out = std::vector<Monitor>{};
    auto r = with_window(*this, *impl_, label, [&](Window& w) {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        const int n = gdk_display_get_n_monitors(display);
        // Every monitor of the display that this window is on, in physical pixels.
        for (int i = 0; i < n; ++i) out->push_back(to_monitor(gdk_display_get_monitor(display, i)));
    });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

Result<std::optional<Monitor>> GtkApp::primary_monitor(std::string_view label) {
    std::optional<Monitor> out;
    auto r = with_window(*this, *impl_, label, [&](Window& w) {
        // No primary monitor leaves the result empty.
        if (GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(w.window))) out = to_monitor(m);
    });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

void GtkApp::emit(std::string_view event, std::string payload_json) {
    // The lambda's references hold because run_on_main waits until it has run.
    run_on_main([&] { impl_->emit_main(std::nullopt, std::string(event), payload_json); });
}

void GtkApp::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    run_on_main([&] { impl_->emit_main(std::string(label), std::string(event), payload_json); });
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkApp::run_on_main(std::function<void()> work) {
    // On the main thread the work runs in place.
    if (on_main_thread()) {
        work();
        return;
    }
    struct Job {
        std::function<void()> work;
        std::promise<void> done;
    };
    // The Job lives on this stack frame: the caller blocks until the work has run, so no destroy
    // notify is needed. This needs the main loop to be running, or the wait never ends.
    Job job{std::move(work), {}};
    auto finished = job.done.get_future();
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->work();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
}

void GtkApp::exit(int status) {
    // The status is stored first; the quit is posted, so run returns it once the loop has ended.
    impl_->exit_status = status;
    GMainLoop* loop = impl_->loop;
    post_to_main(
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
}

void GtkApp::restart() {
    run_on_main([] {
        char path[4096];
        // readlink does not terminate the path, hence one byte kept back and the explicit '\0'.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return;
        path[n] = '\0';
        char* argv[] = {path, nullptr};
        // The program is replaced by its own executable with no arguments; if execv fails, this
        // returns and the program goes on.
        execv(path, argv);
    });
}

}  // namespace vorlix::shell
