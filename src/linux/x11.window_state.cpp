#include "linux/x11.window_state.hpp"

#include <gdk/gdkx.h>

#include "support/handle.hpp"

namespace velmora::linux_shell {

std::uint32_t x11_server_time(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return GDK_CURRENT_TIME;
    }
    return gdk_x11_get_server_time(gdk_window);
}

bool x11_has_input_focus(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return false;
    }
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    ::Window ours = GDK_WINDOW_XID(gdk_window);
    ::Window focus = 0;
    int revert_to = 0;
    XGetInputFocus(display, &focus, &revert_to);
    // GDK gives each toplevel a small child window that takes the focus for it.
    for (int depth = 0; depth < 4 && focus > PointerRoot; ++depth) {
        if (focus == ours) {
            return true;
        }
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        // The focus window may be gone by now; that error must not end the program.
        gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
        int found = XQueryTree(display, focus, &root, &parent, &children, &count);
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
        Handle<::Window, XFree> owned_children(children);
        if (found == 0 || parent == root) {
            return false;
        }
        focus = parent;
    }
    return false;
}

}  // namespace velmora::linux_shell
