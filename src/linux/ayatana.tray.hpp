#pragma once

#include <memory>

#include "shell/tray.hpp"

namespace velmora::linux_shell {

// The tray over libayatana-appindicator3: a StatusNotifierItem whose Title is
// the icon's tooltip, whose label (XAyatanaLabel) is its title, and whose menu
// is served over com.canonical.dbusmenu. With no StatusNotifierWatcher on the
// bus the library falls back to an XEmbed icon. The library never exports an
// empty Title: with no tooltip, hosts are given the application's name.
//
// Made on the main thread after GTK is initialised; everything it hands out
// answers an error when used from another thread, and is released on the main
// thread wherever its last reference drops.
//
// Hosts take icons by name or path only, so each icon's image is written as a
// PNG into a private folder of the user's runtime directory and removed when
// the tray goes. Linux hosts do not tint: a template image is shown as drawn,
// so an icon must carry its own contrast against dark and light panels.
std::shared_ptr<shell::Tray> make_ayatana_tray();

}  // namespace velmora::linux_shell
