/*
 * Gives the GUI tests what the shell itself never does: run a script in a window's web view and
 * return its JSON text, answer a page's confirm dialogs through a stored callback, fire the tray
 * fallback icon's activate signal, and swap the asset table pages are served from. The asset
 * switch works through one atomic pointer. switchable_assets seeds it and returns a reader,
 * serve_assets replaces it, and every reader loads whatever was stored last.
 */
#include "shell_probe.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

namespace vorlix::testing {

namespace {

// Written by switchable_assets and serve_assets and read by the returned lambda. It is atomic so
// that a read and a write on different threads do not race.
std::atomic<const shell::AssetTable*> g_served{nullptr};

// Held on the heap so that one pointer both identifies the signal handler when it is disconnected
// and owns the callback through the view's object data.
struct DialogAnswer {
    std::function<bool(std::string_view)> answer;
};

// Only confirm dialogs are taken over. Returning FALSE for any other type leaves them to the
// default handling, and returning TRUE marks the confirm as answered so it is not shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const auto& answer = static_cast<DialogAnswer*>(data)->answer;
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, answer(webkit_script_dialog_get_message(dialog)));
    return TRUE;
}

constexpr const char* kAnswerKey = "vorlix-test-dialog-answer";

}  // namespace

void evaluate(shell::GtkApp& app, std::string_view label, const std::string& body,
              std::function<void(Result<std::string>)> done) {
    WebKitWebView* view = app.web_view(label);
    if (view == nullptr) {
        done(failf("window {} not found", label));
        return;
    }
    // The body runs inside an awaited async arrow so a returned promise settles before
    // JSON.stringify. For example, the body "return 1+1;" yields the text 2.
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    // The C API carries only a raw pointer, so the callback moves to the heap. The completion
    // lambda takes it back into a unique_ptr, which frees it on both the error and the success
    // path.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string message = error ? error->message : "script failed";
                g_clear_error(&error);
                (*cb)(fail(std::move(message)));
                return;
            }
            // JSON.stringify of undefined is undefined, not a string, so that case is spelled out
            // as the text undefined instead of being converted.
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_string(value);
            std::string out = text ? text : "undefined";
            g_free(text);
            g_object_unref(value);
            (*cb)(std::move(out));
        },
        callback);
}

void answer_confirm_dialogs(shell::GtkApp& app, std::string_view label,
                            std::function<bool(std::string_view message)> answer) {
    WebKitWebView* view = app.web_view(label);
    if (view == nullptr) return;
    // The handler bound to the old DialogAnswer is disconnected before the key is cleared, and
    // clearing the key deletes it through the destroy notify. In this order, no handler is left
    // holding a freed pointer.
    if (gpointer old = g_object_get_data(G_OBJECT(view), kAnswerKey)) {
        g_signal_handlers_disconnect_by_data(view, old);
        g_object_set_data(G_OBJECT(view), kAnswerKey, nullptr);  // frees the old answer
    }
    // An empty function only removes the old answer, so the dialogs show again.
    if (!answer) return;
    auto* held = new DialogAnswer{std::move(answer)};
    // The view owns the answer. It is deleted when the key is cleared or the view goes away.
    g_object_set_data_full(G_OBJECT(view), kAnswerKey, held, [](gpointer p) { delete static_cast<DialogAnswer*>(p); });
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), held);
}

bool activate_fallback_icon(const shell::GtkTray& tray) {
    GtkStatusIcon* icon = tray.fallback_icon();
    if (icon == nullptr) return false;
    g_signal_emit_by_name(icon, "activate");
    return true;
}

std::function<const shell::AssetTable*()> switchable_assets(const shell::AssetTable* first) {
    g_served = first;
    // The lambda captures nothing, so every function returned here reads the same pointer. A later
    // call therefore changes what earlier readers serve.
    return [] { return g_served.load(); };
}

void serve_assets(const shell::AssetTable* table) { g_served = table; }

}  // namespace vorlix::testing
