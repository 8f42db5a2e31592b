// The command bridge: pages call commands and the shell's event functions through one
// script-message handler, and events go back into the pages.
#include <nlohmann/json.hpp>

#include "dispatcher.hpp"
#include "json_write.hpp"
#include "logging.hpp"
#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

namespace {

// Event names travel into pages and logs: keep them to a plain alphabet.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// A reply's value is made in the context the message came in: a value of a context of the
// shell's own corrupts WebKit's heap once replies come by the thousand.
void return_string(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
    JSCValue* value = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// `reply` and `context` are references of the caller's, released here.
void answer_on_main(WebKitScriptMessageReply* reply, JSCContext* context, bool resolved, std::string json) {
    struct Answer {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        bool resolved;
        std::string json;
    };
    auto* answer = new Answer{reply, context, resolved, std::move(json)};
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Answer*>(data);
            if (a->resolved) {
                return_string(a->reply, a->context, a->json);
            } else {
                // A rejection can only carry a message text: the page's bridge parses it back.
                webkit_script_message_reply_return_error_message(a->reply, a->json.c_str());
            }
            webkit_script_message_reply_unref(a->reply);
            g_object_unref(a->context);
            return G_SOURCE_REMOVE;
        },
        answer, [](gpointer data) { delete static_cast<Answer*>(data); });
}

void reject_now(WebKitScriptMessageReply* reply, std::string_view text) {
    webkit_script_message_reply_return_error_message(reply, json_string(text).c_str());
}

// The shell's own event commands. Returns the reply's JSON text or a rejection text.
std::expected<std::string, std::string> event_command(GtkApp::Impl& app, Window& w, std::string_view cmd,
                                                      const nlohmann::json& args) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id_arg = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    const auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return std::unexpected(fmt::format("{}: invalid event name", cmd));
    if (cmd == "plugin:event|listen") {
        const auto id = id_arg("handler");
        if (!id) return std::unexpected(fmt::format("{}: missing handler id", cmd));
        w.listeners[*event].push_back(*id);
        return std::to_string(*id);
    }
    if (cmd == "plugin:event|unlisten") {
        const auto id = id_arg("eventId");
        if (!id) return std::unexpected(fmt::format("{}: missing eventId", cmd));
        if (auto it = w.listeners.find(*event); it != w.listeners.end()) std::erase(it->second, *id);
        return std::string(kNullResult);
    }
    const auto payload_it = args.find("payload");
    const std::string payload = payload_it == args.end() ? "null" : payload_it->dump(-1, ' ', false,
                                                                                      nlohmann::json::error_handler_t::replace);
    if (cmd == "plugin:event|emit") {
        app.emit_main(std::nullopt, *event, payload);
        return std::string(kNullResult);
    }
    if (cmd == "plugin:event|emit_to") {
        const auto target = text_arg("target");
        if (!target) return std::unexpected(fmt::format("{}: missing target", cmd));
        app.emit_main(*target, *event, payload);
        return std::string(kNullResult);
    }
    return std::unexpected(fmt::format("{} is not available", cmd));
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkApp::Impl& app = *w->app;

    // Only the program's own pages may call anything; frames cannot load (frame-src 'none')
    // and navigation off the scheme is refused, so the view's page is the sender.
    if (!app.is_local(w->view)) {
        reject_now(reply, "calls are accepted only from the program's own pages");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        reject_now(reply, "invalid bridge message: expected the JSON text of {cmd, args}");
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto parsed = parse_bridge_message(raw);
    g_free(raw);
    if (!parsed) {
        reject_now(reply, parsed.error());
        return TRUE;
    }
    const std::string cmd = std::move(parsed->cmd);
    nlohmann::json args = std::move(parsed->args);

    if (cmd.starts_with("plugin:")) {
        if (!config::shell_command_allowed(app.options.context, w->label, true, cmd)) {
            reject_now(reply, fmt::format("{} not allowed on window \"{}\"", cmd, w->label));
            return TRUE;
        }
        std::expected<std::string, std::string> answer = std::unexpected(fmt::format("{} is not available", cmd));
        if (cmd.starts_with("plugin:event|")) answer = event_command(app, *w, cmd, args);
        // The running version, known at once: the page shows it whatever the update check does.
        else if (cmd == "plugin:app|version") answer = json_string(app.options.context.version);
        if (answer) {
            return_string(reply, jsc_value_get_context(message), *answer);
        } else {
            reject_now(reply, answer.error());
        }
        return TRUE;
    }

    if (app.dispatcher == nullptr) {
        reject_now(reply, fmt::format("Command {} not found", cmd));
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    Call call{cmd, std::move(args), w->label,
              Responder([reply, context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))](
                            bool resolved, std::string json) { answer_on_main(reply, context, resolved, std::move(json)); })};
    app.dispatcher->dispatch(std::move(call));
    return TRUE;
}

namespace {

constexpr const char* kConsoleHandler = "vorlix_console";

// Runs in every page before its own scripts. The page's CSP does not apply to a user script,
// and postMessage needs no connect-src.
constexpr const char* kConsoleScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlix_console;
  if (!handler) return;
  const send = (level, text) => {
    try { handler.postMessage(JSON.stringify({ level, text: String(text).slice(0, 2000) })); } catch (_) {}
  };
  const show = (v) => {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return `${v.name}: ${v.message}${v.stack ? ' @ ' + v.stack : ''}`;
    try { const j = JSON.stringify(v); return j === undefined ? String(v) : j; } catch (_) { return String(v); }
  };
  for (const [name, level] of [['error', 'error'], ['warn', 'warn'], ['info', 'info'], ['log', 'info'],
                               ['debug', 'debug'], ['trace', 'debug']]) {
    const original = console[name];
    console[name] = function (...args) {
      send(level, args.map(show).join(' '));
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) =>
    send('error', `uncaught ${e.error ? show(e.error) : e.message} at ${e.filename}:${e.lineno}:${e.colno}`));
  window.addEventListener('unhandledrejection', (e) => send('error', `unhandled rejection: ${show(e.reason)}`));
  window.addEventListener('securitypolicyviolation', (e) =>
    send('warn', `refused by the security policy (${e.effectiveDirective}): ${e.blockedURI || 'inline'}` +
                 ` at ${e.sourceFile || location.pathname}:${e.lineNumber}`), true);
})();)js";

// A burst of this many lines passes, then this many a second.
constexpr double kConsoleBurst = 20;
constexpr double kConsolePerSecond = 2;

bool console_budget_allows(Window::ConsoleBudget& b) {
    const gint64 now = g_get_monotonic_time();
    if (b.refilled_us == 0) b.tokens = kConsoleBurst;
    else b.tokens = std::min(kConsoleBurst, b.tokens + kConsolePerSecond * static_cast<double>(now - b.refilled_us) / 1e6);
    b.refilled_us = now;
    if (b.tokens < 1) {
        ++b.dropped;
        return false;
    }
    b.tokens -= 1;
    return true;
}

// One line per message: control characters (a page's newlines too) become spaces.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->app->is_local(w->view)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    const auto parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    g_free(raw);
    if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) return;
    if (!console_budget_allows(w->console)) return;
    const std::string level = parsed.value("level", std::string("info"));
    const std::string text = one_line(parsed["text"].get<std::string>());
    // The path names the page; the query (a reminder's name) stays out of the log.
    std::string_view path = webkit_web_view_get_uri(w->view);
    path.remove_prefix(std::min(path.size(), config::kOrigin.size()));
    path = path.substr(0, path.find_first_of("?#"));
    const auto lvl = level == "error" ? log::Level::Error
                     : level == "warn" ? log::Level::Warn
                     : level == "debug" ? log::Level::Debug
                                        : log::Level::Info;
    if (w->console.dropped > 0) {
        log::warn("webview", "{} ({}): {} console lines left out", path, w->label, w->console.dropped);
        w->console.dropped = 0;
    }
    log::event(lvl, "webview", "{} ({}): {}", path, w->label, text);
}

}  // namespace

void listen_to_console(Window& w) {
    GtkApp::Impl& app = *w.app;
    if (app.console_script == nullptr)
        app.console_script = webkit_user_script_new(kConsoleScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    g_signal_connect(w.content, "script-message-received::vorlix_console", G_CALLBACK(on_console_message), &w);
    webkit_user_content_manager_register_script_message_handler(w.content, kConsoleHandler);
    webkit_user_content_manager_add_script(w.content, app.console_script);
}

void GtkApp::Impl::deliver(Window& w, std::string_view event, const std::string& payload_json,
                       std::optional<std::int64_t> only_id) {
    const auto it = w.listeners.find(event);
    if (it == w.listeners.end() || it->second.empty()) return;
    // Arrays do not cross into the page as arguments: the ids go as JSON text.
    std::string ids = "[";
    for (auto id : it->second) {
        if (only_id && *only_id != id) continue;
        if (ids.size() > 1) ids += ",";
        ids += std::to_string(id);
    }
    ids += "]";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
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
            if (value) g_object_unref(value);
            if (error) {
                log::warn("vorlix_shell", "event delivery failed: {}", error->message);
                g_error_free(error);
            }
        },
        nullptr);
}

void GtkApp::Impl::emit_main(std::optional<std::string> target, std::string event, std::string payload_json) {
    for (auto& w : windows)
        if (!target || w->label == *target) deliver(*w, event, payload_json);
}

// Nobody waits for a delivery: the worker that sends an event goes on at once, and window
// work queued after it still runs after it.
void GtkApp::emit(std::string_view event, std::string payload_json) {
    post_work_to_main([impl = impl_.get(), event = std::string(event), payload = std::move(payload_json)]() mutable {
        impl->emit_main(std::nullopt, std::move(event), std::move(payload));
    });
}

void GtkApp::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    post_work_to_main([impl = impl_.get(), label = std::string(label), event = std::string(event),
                       payload = std::move(payload_json)]() mutable {
        impl->emit_main(std::move(label), std::move(event), std::move(payload));
    });
}

WebKitWebView* GtkApp::web_view(std::string_view label) const {
    Window* w = impl_->find(label);
    return w != nullptr ? w->view : nullptr;
}

}  // namespace vorlix::shell
