/*
 * Gives the X server's current time for a widget's window, or GDK_CURRENT_TIME when the window is
 * missing or is not an X11 window.
 */
#include "linux/x11.server_time.hpp"

#include <gdk/gdkx.h>

namespace velmora::linux_shell {

std::uint32_t x11_server_time(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return GDK_CURRENT_TIME;
    }
    return gdk_x11_get_server_time(gdk_window);
}

}  // namespace velmora::linux_shell
