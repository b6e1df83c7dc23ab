#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace velmora::linux_shell {

// The X server's current time, so focus requests made outside any input event
// are not refused as focus stealing. Kept apart: Xlib's macros clash with C++ names.
std::uint32_t x11_server_time(GtkWidget* window);

}  // namespace velmora::linux_shell
