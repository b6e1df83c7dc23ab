#pragma once

#include <gdk/gdk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/shortcuts.hpp"

namespace velmora::linux_shell {

// The Linux input event code of the physical key with this W3C code value, if
// it has one. X servers on Linux number keys by these codes plus 8, so a
// shortcut means the same physical keys whatever the layout.
std::optional<unsigned> evdev_code(std::string_view w3c_code);

// System-wide shortcuts grabbed on the root window of `display` (an X11
// display): its four Caps Lock and Num Lock variants, so the locks never
// matter.
//
// Main thread only, that is the thread that made the service: registering or
// releasing from another thread answers an error, and the handler runs there,
// inside GDK's event processing. The handler runs with the table locked;
// registering or releasing from inside it answers an error (instead of a
// deadlock), a main loop run inside it still delivers the next key events, and
// a handler set from inside it takes over once it returns. A press that was
// reported always gets its release, even when the shortcut is released in
// between. The last reference must go on the main thread too, and outside the
// handler: it gives every grab back.
tl::expected<std::shared_ptr<shell::Shortcuts>, std::string> make_x11_shortcuts(
    GdkDisplay* display);

}  // namespace velmora::linux_shell
