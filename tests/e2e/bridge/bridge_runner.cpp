// Runs the desktop bridge's cases inside WebKit, each in a fresh document, with
// a fake page API in place of the program's.
//
//   bridge_runner FAKE_PAGE_API.js CASES.js
//
// Every frame gets the fake page API and then the program's bridge (app origin
// filled in) at document start; the top frame gets the cases script once the
// document is parsed. The first load, APP_ORIGIN/?list, answers the cases and
// the URL each one runs at; each case answers its outcome. Prints "PASS name"
// or "FAIL name: why" per case and "done: N passed, M failed"; exits 0 only
// when every case passed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "core/common/origin.hpp"
#include "core/window/main_window.hpp"
#include "linux/glib.callback_guard.hpp"
#include "linux/gobject.ptr.hpp"
#include "support/handle.hpp"

namespace velmora {
namespace {

using linux_shell::GCharPtr;
using linux_shell::GObjectPtr;
using linux_shell::guard_callback;
using UserScript = Handle<WebKitUserScript, webkit_user_script_unref>;

// An empty document; the injected scripts supply all behaviour, and the URL given as base sets the
// origin it runs at.
constexpr char page_html[] =
    "<!doctype html><html><head><title>bridge</title></head><body></body></html>";

struct Case {
    std::string name;
    std::string url;
};

// Shared with every callback by pointer. listed admits only one listing, next indexes the case
// awaiting its outcome, and status stays 1 unless finish sees a clean run.
struct Runner {
    WebKitWebView* view = nullptr;
    std::vector<Case> cases;
    bool listed = false;
    std::size_t next = 0;
    int passed = 0;
    int failed = 0;
    int status = 1;
};

void say(const std::string& line) {
    // Flushing after each line shows progress as it happens, even when stdout is a pipe.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reads the whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void add_script(WebKitUserContentManager* manager, const std::string& source,
                WebKitUserContentInjectedFrames frames, WebKitUserScriptInjectionTime time) {
    // The manager holds the script once added, so releasing this handle on return leaves it
    // registered.
    UserScript script(webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

void finish(Runner& runner) {
    say("done: " + std::to_string(runner.passed) + " passed, " + std::to_string(runner.failed) +
        " failed");
    // Exit 0 needs no failure and at least one pass, so an empty case list fails the run.
    runner.status = runner.failed == 0 && runner.passed > 0 ? 0 : 1;
    gtk_main_quit();
}

// Run from an idle source, so the next load starts after the current signal handler has returned;
// returning G_SOURCE_REMOVE makes each scheduling run once.
gboolean load_next(gpointer data) noexcept {
    guard_callback("next case", [&] {
        auto& runner = *static_cast<Runner*>(data);
        if (runner.next >= runner.cases.size()) {
            finish(runner);
            return;
        }
        // The case's URL is the base for the same empty document, which decides the origin the
        // bridge sees.
        webkit_web_view_load_html(runner.view, page_html, runner.cases[runner.next].url.c_str());
    });
    return G_SOURCE_REMOVE;
}

void take_message(Runner& runner, const nlohmann::json& message) {
    // Only the first message carrying cases is taken as the listing; later ones fall through and
    // are ignored.
    if (!runner.listed && message.contains("cases")) {
        runner.listed = true;
        for (const auto& item : message.at("cases")) {
            runner.cases.push_back(
                {item.at("name").get<std::string>(), item.at("url").get<std::string>()});
        }
        say("cases: " + std::to_string(runner.cases.size()));
        g_idle_add(load_next, &runner);
        return;
    }
    // A late word from an earlier document is not this case's outcome.
    if (!message.contains("result") || runner.next >= runner.cases.size() ||
        message.at("result").value("name", "") != runner.cases[runner.next].name) {
        return;
    }
    const auto& result = message.at("result");
    const auto& name = runner.cases[runner.next].name;
    // A result without ok counts as a failure.
    if (result.value("ok", false)) {
        ++runner.passed;
        say("PASS " + name);
    } else {
        ++runner.failed;
        say("FAIL " + name + ": " + result.value("detail", std::string("(no detail)")));
    }
    ++runner.next;
    g_idle_add(load_next, &runner);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
    guard_callback("runner message", [&] {
        GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
        // Parsed without exceptions; unparsable or non-object messages are reported and otherwise
        // ignored, not counted as failures.
        auto message = nlohmann::json::parse(text.get(), nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            say("unreadable message from the page: " + std::string(text.get()));
            return;
        }
        take_message(*static_cast<Runner*>(data), message);
    });
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                         gpointer data) noexcept {
    guard_callback("web process gone", [&] {
        auto& runner = *static_cast<Runner*>(data);
        // A lost web process counts one failure and ends the whole run, naming the current case or
        // the listing.
        say("FAIL the web process ended during " + (runner.next < runner.cases.size()
                                                        ? runner.cases[runner.next].name
                                                        : std::string("the listing")));
        ++runner.failed;
        finish(runner);
    });
}

std::string time_scale() {
    const char* scale = std::getenv("VELMORA_E2E_TIME_SCALE");
    // An unset or empty variable gives scale 1.
    return scale != nullptr && *scale != '\0' ? scale : "1";
}

int run(const char* fake_page_api_path, const char* cases_path) {
    const auto fake_page_api = read_file(fake_page_api_path);
    const auto cases = read_file(cases_path);
    if (!fake_page_api || !cases) {
        std::fprintf(stderr, "bridge_runner: cannot read %s\n",
                     fake_page_api ? cases_path : fake_page_api_path);
        // Exit 2 marks a setup error, apart from 1 for failed cases.
        return 2;
    }
    Runner runner;
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Added first, so the fake page API is in place before the bridge script at document start.
    add_script(manager.get(), *fake_page_api, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    // Every frame, so that the bridge's own test of where it runs is what keeps frames out.
    add_script(manager.get(), main_window::substitute_app_origin(assets::bridge_script()),
               WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    // Top frame only and at document end, after the earlier scripts have run at document start.
    add_script(manager.get(), *cases, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    // The name "runner" is the one the detailed signal below listens on.
    if (!webkit_user_content_manager_register_script_message_handler(manager.get(), "runner")) {
        std::fprintf(stderr, "bridge_runner: cannot register the message handler\n");
        return 2;
    }
    g_signal_connect(manager.get(), "script-message-received::runner", G_CALLBACK(on_message),
                     &runner);

    // An ephemeral context keeps no stored data between runs.
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bridge runner");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    runner.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                               "user-content-manager", manager.get(),
                                               "website-policies", policies.get(), nullptr));
    g_signal_connect(runner.view, "web-process-terminated", G_CALLBACK(on_web_process_gone),
                     &runner);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(runner.view));
    gtk_widget_show_all(window);

    // The first load is the listing at the app origin, carrying the time scale in its query.
    const std::string list_url = std::string(origin::app_origin()) + "/?list&scale=" + time_scale();
    webkit_web_view_load_html(runner.view, page_html, list_url.c_str());
    // Blocks until finish calls gtk_main_quit.
    gtk_main();
    gtk_widget_destroy(window);
    return runner.status;
}

}  // namespace
}  // namespace velmora

// Exactly two script paths are required; otherwise exit 2.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bridge_runner FAKE_PAGE_API.js CASES.js\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    return velmora::run(argv[1], argv[2]);
}
