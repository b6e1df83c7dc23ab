// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK program
// does to show one page in a window of the main window's size.
//
//   startup_floor URL [--ephemeral] [--hidden-view=separate|shared|related]
//
// --ephemeral gives the page an ephemeral web context, as the program does.
// --hidden-view adds a hidden, realized second window with a small page, to
// measure what a hidden overlay window costs: in a web context of its own, in
// the page's context, or related to the page's view (which also shares its web
// process).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace velmora {
namespace {

enum class HiddenView { none, separate, shared, related };

struct Options {
    const char* url = nullptr;
    bool ephemeral = false;
    HiddenView hidden_view = HiddenView::none;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--ephemeral") {
            options.ephemeral = true;
        } else if (arg == "--hidden-view=separate") {
            options.hidden_view = HiddenView::separate;
        } else if (arg == "--hidden-view=shared") {
            options.hidden_view = HiddenView::shared;
        } else if (arg == "--hidden-view=related") {
            options.hidden_view = HiddenView::related;
        } else if (options.url == nullptr && !arg.starts_with("--")) {
            options.url = argv[i];
        } else {
            return std::nullopt;
        }
    }
    if (options.url == nullptr) {
        return std::nullopt;
    }
    return options;
}

WebKitWebContext* new_context(bool ephemeral) {
    return ephemeral ? webkit_web_context_new_ephemeral()
                     : WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
}

GtkWidget* new_hidden_view(WebKitWebContext* page_context, GtkWidget* page_view, HiddenView kind) {
    if (kind == HiddenView::related) {
        return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", page_view, nullptr));
    }
    WebKitWebContext* context = kind == HiddenView::shared
                                    ? WEBKIT_WEB_CONTEXT(g_object_ref(page_context))
                                    : new_context(true);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    return view;
}

void add_hidden_view(WebKitWebContext* page_context, GtkWidget* page_view, HiddenView kind) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 64);
    GtkWidget* view = new_hidden_view(page_context, page_view, kind);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>hidden</p>", "about:blank");
    gtk_widget_show(view);
    gtk_widget_realize(window);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "usage: startup_floor URL [--ephemeral] [--hidden-view=separate|shared|related]\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = new_context(options->ephemeral);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options->url);
    if (options->hidden_view != HiddenView::none) {
        add_hidden_view(context, view, options->hidden_view);
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
