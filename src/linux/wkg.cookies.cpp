/*
 * Reads and writes the cookies of a labelled webview through WebKit's cookie manager for a caller
 * that is not on the main thread, blocking it until WebKit's asynchronous answer arrives. Both
 * cookies_for and set_cookie go through ask, which hands ask_main_loop a lambda that runs on the
 * main loop and receives a promise. The lambda looks up the webview's manager and passes `start`
 * the manager and a heap box holding the promise. `start` releases that box into WebKit's user
 * data, and the matching finish callback takes it back and settles the promise, with cookies, true
 * or error text. Only the read and write paths settle promises; the class itself keeps no state
 * but the lookup.
 */
#include "linux/wkg.cookies.hpp"

#include <libsoup/soup.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/glib.main_loop_answer.hpp"
#include "linux/gobject.ptr.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

// The store answers within milliseconds; this only ends a wait on a wedged loop.
constexpr std::chrono::milliseconds store_answer_limit{10000};

// Shared ownership lets the box handed to WebKit keep the promise alive after the main-loop lambda
// has returned and until the finish callback settles it.
template <class T>
using PromisePtr = std::shared_ptr<MainLoopPromise<T>>;

// The list and each SoupCookie in it belong to the caller; g_list_free_full frees every cookie and
// then the list, and the cast only adapts soup_cookie_free to the GDestroyNotify signature.
void free_cookie_list(GList* list) {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

using CookieList = Handle<GList, free_cookie_list>;
using SoupCookiePtr = Handle<SoupCookie, soup_cookie_free>;

// Building a std::string from a null pointer is undefined, so libsoup getters that return null
// become empty strings.
std::string text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// Copies one SoupCookie into a shell::Cookie field by field; a cookie without an expiry, a session
// cookie, keeps max_age empty.
shell::Cookie read_cookie(SoupCookie* cookie) {
    shell::Cookie read{text_or_empty(soup_cookie_get_name(cookie)),
                       text_or_empty(soup_cookie_get_value(cookie)),
                       text_or_empty(soup_cookie_get_domain(cookie)),
                       text_or_empty(soup_cookie_get_path(cookie)),
                       std::nullopt,
                       soup_cookie_get_secure(cookie) != FALSE,
                       soup_cookie_get_http_only(cookie) != FALSE};
    // The absolute expiry becomes seconds left: g_get_real_time counts microseconds, so dividing
    // by 1000000 gives Unix seconds; an expiry at 1000 with the clock at 400 gives a max_age of
    // 600, and a past expiry gives a negative count.
    if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
        read.max_age =
            std::chrono::seconds(g_date_time_to_unix(expires) - g_get_real_time() / 1000000);
    }
    return read;
}

// `fallback` is used only when WebKit reported a failure without a GError.
std::string error_text(GError* error, const char* fallback) {
    return error != nullptr ? std::string(error->message) : std::string(fallback);
}

// Finish callback for the read; the unique_ptr takes back the box released in cookies_for, so it
// is freed on every path, including when guard_callback catches a throw.
void on_cookies_read_cb(GObject* source, GAsyncResult* result, gpointer user) noexcept {
    std::unique_ptr<PromisePtr<std::vector<shell::Cookie>>> settler(
        static_cast<PromisePtr<std::vector<shell::Cookie>>*>(user));
    guard_callback("cookie store read", [&] {
        GError* raw_error = nullptr;
        // CookieList owns the returned list and frees all its cookies once they are copied out
        // below.
        CookieList list(webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &raw_error));
        GErrorPtr error(raw_error);
        // A set error is always non-null here, so the empty fallback is never the text that gets
        // sent.
        if (error) {
            (*settler)->settle(tl::unexpected(error_text(error.get(), "")));
            return;
        }
        std::vector<shell::Cookie> cookies;
        for (GList* item = list.get(); item != nullptr; item = item->next) {
            cookies.push_back(read_cookie(static_cast<SoupCookie*>(item->data)));
        }
        (*settler)->settle(std::move(cookies));
    });
}

// Finish callback for the write; success is judged by the returned flag, and a FALSE with no
// GError still settles with the fixed refusal text.
void on_cookie_added_cb(GObject* source, GAsyncResult* result, gpointer user) noexcept {
    std::unique_ptr<PromisePtr<bool>> settler(static_cast<PromisePtr<bool>*>(user));
    guard_callback("cookie store write", [&] {
        GError* raw_error = nullptr;
        const bool added = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                   result, &raw_error) != FALSE;
        GErrorPtr error(raw_error);
        if (!added) {
            (*settler)->settle(tl::unexpected(error_text(error.get(), "the cookie was refused")));
            return;
        }
        (*settler)->settle(true);
    });
}

// Implements shell::Cookies on WebKit; every call goes through ask and blocks its calling thread.
class WebKitCookies final : public shell::Cookies {
  public:
    explicit WebKitCookies(CookieManagerLookup lookup) : lookup_(std::move(lookup)) {}

    // The URL is copied into the lambda because the lambda runs later on the main loop; the
    // released box passes to WebKit as user data until on_cookies_read_cb reclaims it.
    tl::expected<std::vector<shell::Cookie>, std::string> cookies_for(
        std::string_view webview_label, const std::string& url) override {
        return ask<std::vector<shell::Cookie>>(
            webview_label, [url](WebKitCookieManager* manager, auto settler) {
                webkit_cookie_manager_get_cookies(manager, url.c_str(), nullptr, on_cookies_read_cb,
                                                  settler.release());
            });
    }

    // Writes one cookie; the cookie is moved into the lambda, which builds the SoupCookie on the
    // main loop.
    shell::Result set_cookie(std::string_view webview_label, shell::Cookie cookie) override {
        auto stored = ask<bool>(webview_label, [cookie = std::move(cookie)](
                                                   WebKitCookieManager* manager, auto settler) {
            // An empty max_age becomes -1, which libsoup treats as a session cookie; a max_age of
            // 3600 seconds makes a cookie that expires an hour after it is built.
            const int max_age = cookie.max_age ? static_cast<int>(cookie.max_age->count()) : -1;
            // SoupCookiePtr frees the built cookie when the lambda returns.
            SoupCookiePtr made(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(),
                                               cookie.domain.c_str(), cookie.path.c_str(),
                                               max_age));
            soup_cookie_set_secure(made.get(), cookie.secure ? TRUE : FALSE);
            soup_cookie_set_http_only(made.get(), cookie.http_only ? TRUE : FALSE);
            // WebKit copies the cookie before the call returns.
            webkit_cookie_manager_add_cookie(manager, made.get(), nullptr, on_cookie_added_cb,
                                             settler.release());
        });
        // The stored flag carries nothing beyond success, so only the error text is passed on.
        if (!stored) {
            return tl::unexpected(stored.error());
        }
        return {};
    }

  private:
    // Runs `start` on the main loop with the webview's cookie manager and a
    // promise for WebKit's callback, then waits for the answer.
    template <class T, class Start>
    tl::expected<T, std::string> ask(std::string_view webview_label, Start start) {
        // The answer has to be produced by the main loop, so waiting on the main thread would hold
        // up the very loop that must run `start`.
        if (on_main_thread()) {
            return tl::unexpected(std::string("the cookie store is not read on the main thread"));
        }
        return ask_main_loop<T>(
            "cookie store", store_answer_limit,
            [lookup = lookup_, label = std::string(webview_label),
             start = std::move(start)](PromisePtr<T> promise) {
                // The lookup runs on the main loop, where the header requires it to be called.
                WebKitCookieManager* manager = lookup(label);
                if (manager == nullptr) {
                    promise->settle(tl::unexpected("no webview labelled " + label));
                    return;
                }
                // The promise is boxed so that `start` can release it as a raw pointer into
                // WebKit's user data.
                start(manager, std::make_unique<PromisePtr<T>>(std::move(promise)));
            });
    }

    // Lookup from webview label to cookie manager; it is copied into each main-loop request.
    CookieManagerLookup lookup_;
};

}  // namespace

// The only way to get the implementation, which lives in an unnamed namespace.
std::unique_ptr<shell::Cookies> make_webkit_cookies(CookieManagerLookup lookup) {
    return std::make_unique<WebKitCookies>(std::move(lookup));
}

}  // namespace velmora::linux_shell
