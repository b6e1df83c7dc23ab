#pragma once

#include <webkit2/webkit2.h>

namespace velmora::linux_shell {

// How the program's webviews trade memory for rendering: the program lives all
// day in the tray, so its idle memory is what users notice. The figures behind
// each choice are in wkg.footprint.cpp.
void apply_footprint_settings(WebKitSettings* settings, bool transparent);

}  // namespace velmora::linux_shell
