// Shows the program's own dictation overlay, built by the program's code, at a
// known position, for the end-to-end tests to look at: nothing in the program
// shows the overlay on its own yet.
//
//   overlay_preview X Y [--clickable] STATE:LABEL...
//
// Gives the page the first state once it has loaded, and the next one at each
// SIGUSR1; prints "applied N <body class>|<label text>" after state N (from 0)
// has had time to fade in. --clickable turns click-through off again, as a
// control for the tests that check it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/window/overlay.hpp"
#include "linux/gtk.application.hpp"

namespace velmora {
namespace {

// The page's fade lasts 0.15 s.
constexpr guint settle_ms = 300;

// One STATE:LABEL argument, split at its first colon, so a label may contain more colons.
struct State {
    std::string state;
    std::string label;
};

// Shared by the GLib callbacks through a raw pointer; main keeps it alive for the whole run.
struct Preview {
    shell::PhysicalPosition position;
    bool clickable = false;
    std::vector<State> states;
    // Index of the next state to apply; equals states.size() once all have been applied.
    std::size_t next = 0;
    // Set once the overlay page has finished loading; no state is applied before that.
    bool loaded = false;
    std::shared_ptr<shell::Window> window;
    // The overlay's WebKit view itself, used to read the page back directly.
    WebKitWebView* webview = nullptr;
};

// Finds the overlay as the toplevel titled "Dictation" whose child is a WebKitWebView; g_list_free
// frees only the list, not the windows.
WebKitWebView* find_overlay_webview() {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* title = gtk_window_get_title(window);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (title != nullptr && std::string_view(title) == "Dictation" && child != nullptr &&
            WEBKIT_IS_WEB_VIEW(child)) {
            found = WEBKIT_WEB_VIEW(child);
        }
    }
    g_list_free(toplevels);
    return found;
}

// Allocated per applied state and handed through the timeout to print_result, which frees it.
struct ReadBack {
    WebKitWebView* webview;
    std::size_t index;
};

void print_result(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership here frees the ReadBack whether the script succeeded or not.
    std::unique_ptr<ReadBack> read_back(static_cast<ReadBack*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        // A failed read prints "failed N MESSAGE" instead of "applied".
        std::printf("failed %zu %s\n", read_back->index, error != nullptr ? error->message : "");
        g_clear_error(&error);
    } else {
        gchar* text = jsc_value_to_string(value);
        std::printf("applied %zu %s\n", read_back->index, text);
        g_free(text);
        g_object_unref(value);
    }
    std::fflush(stdout);
}

gboolean read_back_state(gpointer data) {
    auto* read_back = static_cast<ReadBack*>(data);
    constexpr std::string_view script =
        "document.body.className + '|' + document.getElementById('label').textContent";
    webkit_web_view_evaluate_javascript(read_back->webview, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, print_result, read_back);
    // One-shot, so each state gets a single read-back.
    return G_SOURCE_REMOVE;
}

// The same text native code sends: fixed script around one compact JSON object.
void apply_next_state(Preview& preview) {
    // Before load the first state waits for on_load_changed; after the last state, further SIGUSR1
    // signals do nothing.
    if (!preview.loaded || preview.next >= preview.states.size()) {
        return;
    }
    const auto& next = preview.states[preview.next];
    // ordered_json keeps "state" before "label", matching the text native code sends.
    nlohmann::ordered_json state{{"state", next.state}, {"label", next.label}};
    (void)preview.window->webview().evaluate_script("window.setDictationState(" + state.dump() +
                                                    ");");
    // The read-back runs 300 ms later, twice the 0.15 s fade, and prints state N as "applied N
    // ...".
    g_timeout_add(settle_ms, read_back_state, new ReadBack{preview.webview, preview.next});
    ++preview.next;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& preview = *static_cast<Preview*>(data);
    // Only the first finished load applies a state, so a later load does not advance.
    if (event == WEBKIT_LOAD_FINISHED && !preview.loaded) {
        preview.loaded = true;
        apply_next_state(preview);
    }
}

gboolean on_advance(gpointer data) {
    apply_next_state(*static_cast<Preview*>(data));
    // Keeps the SIGUSR1 handler installed for the following states.
    return G_SOURCE_CONTINUE;
}

// Builds the overlay with the program's own code, then adjusts, places and shows it; the first
// failing step is returned and stops start-up.
shell::Result show_overlay(shell::App& app, Preview& preview) {
    if (auto built = overlay::build_overlay_window(app); !built) {
        return built;
    }
    preview.window = app.window(overlay::label);
    preview.webview = find_overlay_webview();
    if (!preview.window || preview.webview == nullptr) {
        return tl::unexpected(std::string("the overlay window was not found after its build"));
    }
    if (preview.clickable) {
        if (auto reset = preview.window->set_ignore_cursor_events(false); !reset) {
            return reset;
        }
    }
    if (auto placed = preview.window->set_position(preview.position); !placed) {
        return placed;
    }
    if (auto shown = preview.window->show(); !shown) {
        return shown;
    }
    g_unix_signal_add(SIGUSR1, on_advance, &preview);
    // A page that finished loading during the build sends no further load-changed, so the first
    // state is applied at once.
    if (webkit_web_view_is_loading(preview.webview)) {
        g_signal_connect(preview.webview, "load-changed", G_CALLBACK(on_load_changed), &preview);
    } else {
        preview.loaded = true;
        apply_next_state(preview);
    }
    return {};
}

std::optional<Preview> parse_arguments(int argc, char** argv) {
    // Needs X, Y and at least one more argument; a lone --clickable still fails the empty-states
    // check below.
    if (argc < 4) {
        return std::nullopt;
    }
    Preview preview;
    // atoi turns a non-numeric coordinate into 0 rather than failing.
    preview.position = {std::atoi(argv[1]), std::atoi(argv[2])};
    for (int i = 3; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--clickable") {
            preview.clickable = true;
            continue;
        }
        auto colon = arg.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        preview.states.push_back(
            {std::string(arg.substr(0, colon)), std::string(arg.substr(colon + 1))});
    }
    if (preview.states.empty()) {
        return std::nullopt;
    }
    return preview;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    auto parsed = parse_arguments(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: overlay_preview X Y [--clickable] STATE:LABEL...\n");
        return 2;
    }
    // Shared so the setup lambda holds the Preview alive while the application runs.
    auto preview = std::make_shared<Preview>(*std::move(parsed));

    shell::AppSpec spec;
    spec.application_id = "velmora.desktop.OverlayPreview";
    spec.schemes.emplace(overlay::scheme, overlay::overlay_page_handler);
    spec.setup = [preview](shell::App& app) { return show_overlay(app, *preview); };
    // The preview's own arguments are not for GApplication.
    auto application = linux_shell::build_application(std::move(spec), 1, argv);
    if (!application) {
        std::fprintf(stderr, "overlay_preview: %s\n", application.error().c_str());
        return 1;
    }
    return (*application)->run();
}
