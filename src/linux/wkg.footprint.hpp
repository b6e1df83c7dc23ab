#pragma once

#include <webkit2/webkit2.h>

#include "support/handle.hpp"

namespace velmora::linux_shell {

// How the program's web processes trade speed for memory: the program lives all
// day in the tray, so its idle memory is what users notice. The figures behind
// each choice are in wkg.footprint.cpp.

void apply_footprint_settings(WebKitSettings* settings, bool transparent);

using MemoryPressureSettings =
    Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// For the web processes of the program's web context.
MemoryPressureSettings web_process_memory_pressure();

}  // namespace velmora::linux_shell
