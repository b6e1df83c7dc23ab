#pragma once

namespace velmora::linux_shell {

// GLib, GTK and WebKit diagnostics are dropped: the program's own single lines are
// its only diagnostics. VELMORA_PLATFORM_LOG=1 lets them through for debugging.
void route_platform_log();

}  // namespace velmora::linux_shell
