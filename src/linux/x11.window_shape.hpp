#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <vector>

namespace velmora::linux_shell {

struct ShapeRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Sets the bounding shape of the window's X window: only the rectangles (device
// pixels) are drawn, or, with none, the whole window. Set on the X window
// itself, behind GDK's back: GDK clips its own painting to a shape it knows of,
// and a webview inside then paints only part of a shape that does not start at
// the window's corner. Does nothing before the window is realized.
void x11_set_bounding_shape(GtkWidget* window, const std::optional<std::vector<ShapeRect>>& rects);

}  // namespace velmora::linux_shell
