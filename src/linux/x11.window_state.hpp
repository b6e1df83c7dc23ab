#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace velmora::linux_shell {

// Kept apart from the rest of the backend: Xlib's macros clash with C++ names.

// The X server's current time, so focus requests made outside any input event
// are not refused as focus stealing.
std::uint32_t x11_server_time(GtkWidget* window);

// Whether the X input focus is on the window. A keyboard grab (a global
// shortcut being pressed) tells GTK the window lost the focus, yet the input
// focus stays where it was.
bool x11_has_input_focus(GtkWidget* window);

}  // namespace velmora::linux_shell
