#include "linux/wkg.footprint.hpp"

namespace velmora::linux_shell {

void apply_footprint_settings(WebKitSettings* settings, bool transparent) {
    // Software painting leaves a transparent page's old pixels behind where it
    // turns see-through (the overlay kept part of its previous state's pill),
    // so a transparent window keeps composited rendering.
    if (transparent) {
        return;
    }
    // Composited rendering maps a GL stack into the web and UI processes, a
    // large share of the idle footprint, and software painting keeps the main
    // window's frame rate (bench/startup measures both). Nothing the window
    // shows needs a GPU, so the policy ignores whether there is one.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

MemoryPressureSettings web_process_memory_pressure() {
    // Without a limit a hidden web process keeps what a page dropped up to
    // WebKit's own limit, the machine's memory. 200 MiB releases as much once
    // hidden as a lower limit and starts releasing later while the window is
    // in use; idle it changes nothing (bench/startup measures it). The cache
    // model, clearing the memory cache while hidden and a limit for the
    // network process measured no saving.
    MemoryPressureSettings settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), 200);
    return settings;
}

}  // namespace velmora::linux_shell
