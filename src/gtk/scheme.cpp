// The program's own URL scheme: embedded pages with their security policy; navigation
// never leaves it.
#include <libsoup/soup.h>

#include "gtk/shell_impl.hpp"

namespace vorlix::shell {

// Answers a request on the program's scheme. Anything outside the origin, or any request when no
// asset table is offered, fails as not found. Otherwise serve() looks the path up under the
// context's policy, and its body goes back with its MIME type, its policy header when present and
// no caching.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // With the trailing slash, an address whose host merely begins with the origin's text does not
    // match.
    const std::string origin = std::string(config::kOrigin) + "/";
    // The asset provider is optional; without one, every request fails below.
    const AssetTable* table = app->options.assets ? app->options.assets() : nullptr;
    if (table == nullptr || uri == nullptr || !std::string_view(uri).starts_with(origin)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto served = serve(*table, webkit_uri_scheme_request_get_path(request),
                        app->options.context.content_security_policy);
    if (!served) {
        // The whole error chain becomes the message WebKit receives.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().chain().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap so its bytes outlive this call. The stream's own free callback
    // does nothing, and the string is deleted through the stream's object data once the stream is
    // finalized.
    auto* body = new std::string(std::move(served->body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "vorlix-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Navigation stays on the program's scheme; no page opens new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A page asking for a new window is refused, and the decision counts as handled.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        // Navigation uses the same slash-ended prefix test as the scheme handler.
        const std::string origin = std::string(config::kOrigin) + "/";
        // about:blank carries nothing and may call nothing: harmless to allow.
        if (uri == nullptr || (!std::string_view(uri).starts_with(origin) && std::string_view(uri) != "about:blank")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Other decisions, such as responses, get WebKit's default handling.
    return FALSE;
}

}  // namespace vorlix::shell
