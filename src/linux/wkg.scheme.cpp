/*
 * Builds the program's web context and serves its custom URI schemes from shell handlers.
 * make_web_context registers serve_request_cb for each scheme, with a pointer to that scheme's
 * handler in the map as user data. Each request calls the handler with the URI, and finish_request
 * turns the returned SchemeResponse into a WebKit response with its body, status and headers. A
 * handler that throws is answered with an empty 500.
 */
#include "linux/wkg.scheme.hpp"

#include "linux/glib.callback_guard.hpp"
#include "linux/wkg.footprint.hpp"

namespace velmora::linux_shell {
namespace {

using Headers = Handle<SoupMessageHeaders, soup_message_headers_unref>;

// The body is duplicated with g_memdup2, so the stream owns its own copy and frees it with g_free,
// and `response` need not outlive the request.
void finish_request(WebKitURISchemeRequest* request, const shell::SchemeResponse& response) {
    auto body = GObjectPtr<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(g_memdup2(response.body.data(), response.body.size()),
                                            static_cast<gssize>(response.body.size()), g_free));
    auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(body.get(), static_cast<gint64>(response.body.size())));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                          nullptr);
    // The content type is also set on the response itself; the name is matched case-insensitively,
    // so a "content-type" header counts as well.
    Headers headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        }
    }
    // The response takes its own reference to the headers.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// `data` is the handler pointer registered for this scheme; if it throws, the second lambda still
// finishes the request.
void serve_request_cb(WebKitURISchemeRequest* request, gpointer data) {
    guard_callback(
        "scheme request",
        [&] {
            const auto& handler = *static_cast<const shell::SchemeHandler*>(data);
            finish_request(request, handler(webkit_uri_scheme_request_get_uri(request)));
        },
        [&] {
            // An empty 500 with no headers, so WebKit is never left waiting on an unanswered
            // request.
            finish_request(request, {500, {}, {}});
        });
}

}  // namespace

// The ephemeral data manager keeps cookies and storage in memory only. Memory pressure settings
// can only be given at construction, so they go into g_object_new.
GObjectPtr<WebKitWebContext> make_web_context(
    const std::map<std::string, shell::SchemeHandler>& schemes) {
    auto data =
        GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    auto pressure = web_process_memory_pressure();
    auto context = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure.get(), nullptr)));
    auto* security = webkit_web_context_get_security_manager(context.get());
    // The handler is passed as gpointer, which is why constness is cast away; serve_request_cb
    // reads it back as const.
    for (const auto& [scheme, handler] : schemes) {
        webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_request_cb,
                                               const_cast<shell::SchemeHandler*>(&handler),
                                               nullptr);
        // Besides display isolation, marking the scheme secure lets its pages count as a secure
        // context.
        webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    return context;
}

}  // namespace velmora::linux_shell
