// The platform's own recording cost: a GTK 3 + WebKitGTK 4.1 window that shows
// one page and lets WebKit capture the microphone itself (GStreamer's
// PulseAudio source). Same page, same software rendering, same autoplay policy
// as the program's main window, so the two differ only in the capture path.
// Usage: minimal_recorder URL

#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gboolean allow_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_allow(request);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                     settings, "website-policies", policies, nullptr));
    g_signal_connect(view, "permission-request", G_CALLBACK(allow_cb), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal recorder");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_main();
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(context);
    return 0;
}
