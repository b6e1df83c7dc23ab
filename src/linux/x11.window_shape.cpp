/*
 * Sets or clears the X Shape extension's bounding region on the X window behind a GTK widget,
 * converting the given rectangles into one Xlib shape request.
 */
#include "linux/x11.window_shape.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace velmora::linux_shell {

void x11_set_bounding_shape(GtkWidget* window, const std::optional<std::vector<ShapeRect>>& rects) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // Returns early before realization or on a non-X11 GDK backend, because there is no X window
    // to shape.
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return;
    }
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    int event_base = 0;
    int error_base = 0;
    // If the server lacks the Shape extension, the window stays rectangular.
    if (!XShapeQueryExtension(display, &event_base, &error_base)) {
        return;
    }
    ::Window xid = GDK_WINDOW_XID(gdk_window);
    if (!rects) {
        // A None mask combined with ShapeSet removes the bounding shape, so the whole window shows
        // again.
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    std::vector<XRectangle> x_rects;
    x_rects.reserve(rects->size());
    for (const auto& rect : *rects) {
        // X rectangles carry 16-bit coordinates and sizes.
        x_rects.push_back({static_cast<short>(rect.x), static_cast<short>(rect.y),
                           static_cast<unsigned short>(rect.width),
                           static_cast<unsigned short>(rect.height)});
    }
    // YXBanded tells the server the rectangles come sorted in bands by y and then x, and the list
    // is passed in caller order.
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, x_rects.data(),
                            static_cast<int>(x_rects.size()), ShapeSet, YXBanded);
}

}  // namespace velmora::linux_shell
