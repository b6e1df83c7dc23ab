// The sign-in hand-off cookie as WebKit keeps it: the cookie is made and
// stored by the program's own code into a webview of the program's own web
// context, then read back from WebKit's store and seen from pages.
//
//   cookie_probe VERIFIER URL...
//
// Prints one JSON object a line on standard output:
//   {"kind": "stored", "asked_at", "stored_at", "error"}  the write, with the
//                        Unix seconds before it began and after it ended
//   {"kind": "cookie", "name", "value", "domain", "path", "secure",
//    "http_only", "expires"}   each cookie the store holds for the hand-off page
//   {"kind": "page", "url", "document_cookie" | "error"}  each URL loaded in turn
//   {"kind": "done"}

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/origin.hpp"
#include "core/sign_in/native_auth.hpp"
#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gobject.ptr.hpp"
#include "linux/wkg.cookies.hpp"
#include "linux/wkg.scheme.hpp"

namespace velmora {
namespace {

using linux_shell::GErrorPtr;

void say(const nlohmann::json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

struct Probe {
    WebKitWebView* view = nullptr;
    WebKitCookieManager* manager = nullptr;
    std::vector<std::string> urls;
    std::size_t next = 0;
    // Why the current load failed; WebKit still ends it with a finished event.
    std::optional<std::string> failure;
};

void load_next(Probe& probe) {
    if (probe.next == probe.urls.size()) {
        say({{"kind", "done"}});
        gtk_main_quit();
        return;
    }
    probe.failure.reset();
    webkit_web_view_load_uri(probe.view, probe.urls[probe.next].c_str());
}

void page_seen(Probe& probe, nlohmann::json line) {
    line["kind"] = "page";
    line["url"] = probe.urls[probe.next];
    say(line);
    ++probe.next;
    load_next(probe);
}

void on_script_done_cb(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    linux_shell::guard_callback("document.cookie", [&] {
        auto& probe = *static_cast<Probe*>(data);
        GError* raw_error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (value == nullptr) {
            page_seen(probe, {{"error", error ? error->message : "no value"}});
            return;
        }
        linux_shell::GCharPtr text(jsc_value_to_string(value));
        g_object_unref(value);
        page_seen(probe, {{"document_cookie", text.get()}});
    });
}

void on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    linux_shell::guard_callback("load changed", [&] {
        auto& probe = *static_cast<Probe*>(data);
        if (event != WEBKIT_LOAD_FINISHED) {
            return;
        }
        if (probe.failure) {
            page_seen(probe, {{"error", *probe.failure}});
            return;
        }
        webkit_web_view_evaluate_javascript(view, "document.cookie", -1, nullptr, nullptr, nullptr,
                                            on_script_done_cb, data);
    });
}

gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                           gpointer data) noexcept {
    linux_shell::guard_callback("load failed",
                                [&] { static_cast<Probe*>(data)->failure = error->message; });
    return TRUE;
}

void on_cookies_cb(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    linux_shell::guard_callback("cookie read", [&] {
        auto& probe = *static_cast<Probe*>(data);
        GError* raw_error = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                               result, &raw_error);
        GErrorPtr error(raw_error);
        for (GList* item = list; item != nullptr; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            GDateTime* expires = soup_cookie_get_expires(cookie);
            say({{"kind", "cookie"},
                 {"name", soup_cookie_get_name(cookie)},
                 {"value", soup_cookie_get_value(cookie)},
                 {"domain", soup_cookie_get_domain(cookie)},
                 {"path", soup_cookie_get_path(cookie)},
                 {"secure", soup_cookie_get_secure(cookie) != FALSE},
                 {"http_only", soup_cookie_get_http_only(cookie) != FALSE},
                 {"expires", expires ? nlohmann::json(g_date_time_to_unix(expires))
                                     : nlohmann::json(nullptr)}});
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        load_next(probe);
    });
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: cookie_probe VERIFIER URL...\n");
        return 2;
    }
    const std::string verifier = argv[1];
    Probe probe;
    probe.urls.assign(argv + 2, argv + argc);

    auto context = linux_shell::make_web_context({});
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Cookie probe");
    GtkWidget* view = webkit_web_view_new_with_context(context.get());
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    probe.view = WEBKIT_WEB_VIEW(view);
    probe.manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(probe.view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_cb), &probe);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed_cb), &probe);

    auto cookies = linux_shell::make_webkit_cookies(
        [&probe](std::string_view label) { return label == "main" ? probe.manager : nullptr; });
    // The store is written as the program writes it: from a task thread,
    // blocking there while the main loop asks WebKit.
    std::thread writer([&] {
        const auto asked_at = unix_now();
        auto stored = cookies->set_cookie("main", native_auth::verifier_cookie(verifier));
        const auto stored_at = unix_now();
        linux_shell::post_to_main_loop([&probe, asked_at, stored_at, stored] {
            say({{"kind", "stored"},
                 {"asked_at", asked_at},
                 {"stored_at", stored_at},
                 {"error", stored ? nlohmann::json(nullptr) : nlohmann::json(stored.error())}});
            const auto page =
                std::string(origin::app_origin()) + std::string(native_auth::session_path);
            webkit_cookie_manager_get_cookies(probe.manager, page.c_str(), nullptr, on_cookies_cb,
                                              &probe);
        });
    });
    gtk_main();
    writer.join();
    gtk_widget_destroy(window);
    return 0;
}
