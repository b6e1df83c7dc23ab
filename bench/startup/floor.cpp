// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK program
// does to show one page in a window of the main window's size.
//
//   startup_floor URL [--ephemeral] [--hidden-view=separate|shared|related]
//                 [--acceleration=never|always] [--cache-model=viewer|browser|document-browser]
//                 [--memory-limit=MIB] [--size=WIDTHxHEIGHT] [--hide-on-close]
//                 [--release-when-hidden=SECONDS] [--hidden-view-composited]
//
// --ephemeral gives the page an ephemeral web context, as the program does.
// --hidden-view adds a hidden, realized second window with a small page, to
// measure what a hidden overlay window costs: in a web context of its own, in
// the page's context, or related to the page's view (which also shares its web
// process).
// --acceleration sets the hardware acceleration policy (WebKit's default is
// always); "never" is the lean floor. --cache-model and --memory-limit (the
// memory-pressure limit of the web and network processes) are the levers the
// benchmark weighs; --size shows the page in a window of another size (the
// overlay's, for the frame-rate check). --hide-on-close hides the window when
// the window manager closes it, as the program does; with --release-when-hidden
// the memory cache is released after that long hidden. --hidden-view-composited
// leaves the hidden view with WebKit's default acceleration, as the program
// leaves its transparent overlay.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {
namespace {

enum class HiddenView { none, separate, shared, related };

struct Options {
    const char* url = nullptr;
    bool ephemeral = false;
    HiddenView hidden_view = HiddenView::none;
    std::optional<WebKitHardwareAccelerationPolicy> acceleration;
    std::optional<WebKitCacheModel> cache_model;
    guint memory_limit_mib = 0;
    int width = 1280;
    int height = 860;
    bool hide_on_close = false;
    guint release_when_hidden_s = 0;
    bool hidden_view_composited = false;
};

std::optional<guint> parse_count(std::string_view text) {
    std::string owned(text);
    char* end = nullptr;
    unsigned long value = std::strtoul(owned.c_str(), &end, 10);
    if (owned.empty() || *end != '\0' || value == 0 || value > 1'000'000) {
        return std::nullopt;
    }
    return static_cast<guint>(value);
}

bool parse_value(std::string_view arg, Options& options) {
    auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!arg.starts_with(name)) {
            return std::nullopt;
        }
        return arg.substr(name.size());
    };
    if (auto value = value_of("--acceleration=")) {
        if (*value != "never" && *value != "always") {
            return false;
        }
        options.acceleration = *value == "never" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
        return true;
    }
    if (auto value = value_of("--cache-model=")) {
        if (*value == "viewer") {
            options.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
        } else if (*value == "browser") {
            options.cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
        } else if (*value == "document-browser") {
            options.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
        } else {
            return false;
        }
        return true;
    }
    if (auto value = value_of("--memory-limit=")) {
        auto limit = parse_count(*value);
        options.memory_limit_mib = limit.value_or(0);
        return limit.has_value();
    }
    if (auto value = value_of("--release-when-hidden=")) {
        auto seconds = parse_count(*value);
        options.release_when_hidden_s = seconds.value_or(0);
        return seconds.has_value();
    }
    if (auto value = value_of("--size=")) {
        auto cross = value->find('x');
        if (cross == std::string_view::npos) {
            return false;
        }
        auto width = parse_count(value->substr(0, cross));
        auto height = parse_count(value->substr(cross + 1));
        if (!width || !height) {
            return false;
        }
        options.width = static_cast<int>(*width);
        options.height = static_cast<int>(*height);
        return true;
    }
    return false;
}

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
        } else if (arg == "--hidden-view-composited") {
            options.hidden_view_composited = true;
        } else if (arg == "--hide-on-close") {
            options.hide_on_close = true;
        } else if (parse_value(arg, options)) {
            continue;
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

WebKitMemoryPressureSettings* memory_pressure(const Options& options) {
    if (options.memory_limit_mib == 0) {
        return nullptr;
    }
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, options.memory_limit_mib);
    return settings;
}

WebKitWebContext* new_context(const Options& options, bool ephemeral) {
    WebKitMemoryPressureSettings* pressure = memory_pressure(options);
    if (!ephemeral && pressure == nullptr) {
        return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    }
    WebKitWebsiteDataManager* data = ephemeral ? webkit_website_data_manager_new_ephemeral()
                                               : webkit_website_data_manager_new(nullptr);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    if (pressure != nullptr) {
        webkit_memory_pressure_settings_free(pressure);
    }
    return context;
}

void apply_settings(GtkWidget* view, const Options& options) {
    if (options.acceleration) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), *options.acceleration);
    }
}

GtkWidget* new_hidden_view(const Options& options, WebKitWebContext* page_context,
                           GtkWidget* page_view) {
    if (options.hidden_view == HiddenView::related) {
        // The settings go in at construction: a related view's page exists at once.
        WebKitSettings* settings = webkit_settings_new();
        if (options.acceleration && !options.hidden_view_composited) {
            webkit_settings_set_hardware_acceleration_policy(settings, *options.acceleration);
        }
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", page_view,
                                                  "settings", settings, nullptr));
        g_object_unref(settings);
        return view;
    }
    WebKitWebContext* context = options.hidden_view == HiddenView::shared
                                    ? WEBKIT_WEB_CONTEXT(g_object_ref(page_context))
                                    : new_context(options, true);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    return view;
}

void add_hidden_view(const Options& options, WebKitWebContext* page_context, GtkWidget* page_view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 64);
    GtkWidget* view = new_hidden_view(options, page_context, page_view);
    if (!options.hidden_view_composited) {
        apply_settings(view, options);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>hidden</p>", "about:blank");
    gtk_widget_show(view);
    gtk_widget_realize(window);
}

struct HiddenRelease {
    WebKitWebContext* context = nullptr;
    guint seconds = 0;
    guint timer = 0;
};

gboolean release_caches(gpointer data) {
    auto* release = static_cast<HiddenRelease*>(data);
    release->timer = 0;
    webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(release->context),
                                      WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr,
                                      nullptr);
    std::fprintf(stderr, "floor: released the memory cache\n");
    return G_SOURCE_REMOVE;
}

gboolean hide_on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    gtk_widget_hide(window);
    auto* release = static_cast<HiddenRelease*>(data);
    if (release->seconds != 0 && release->timer == 0) {
        release->timer = g_timeout_add_seconds(release->seconds, release_caches, release);
    }
    return TRUE;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: startup_floor URL [--ephemeral] "
                     "[--hidden-view=separate|shared|related] [--acceleration=never|always] "
                     "[--cache-model=viewer|browser|document-browser] [--memory-limit=MIB] "
                     "[--size=WIDTHxHEIGHT] [--hide-on-close] [--release-when-hidden=SECONDS] "
                     "[--hidden-view-composited]\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    if (WebKitMemoryPressureSettings* pressure = memory_pressure(*options)) {
        // Before the network process starts, or it keeps the defaults.
        webkit_website_data_manager_set_memory_pressure_settings(pressure);
        webkit_memory_pressure_settings_free(pressure);
    }
    WebKitWebContext* context = new_context(*options, options->ephemeral);
    if (options->cache_model) {
        webkit_web_context_set_cache_model(context, *options->cache_model);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    HiddenRelease release{context, options->release_when_hidden_s, 0};
    if (options->hide_on_close) {
        g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_delete), &release);
    }
    GtkWidget* view = webkit_web_view_new_with_context(context);
    apply_settings(view, *options);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options->url);
    if (options->hidden_view != HiddenView::none) {
        add_hidden_view(*options, context, view);
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
