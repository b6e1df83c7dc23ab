#include "linux/wkg.footprint.hpp"

namespace velmora::linux_shell {

void apply_footprint_settings(WebKitSettings* settings, bool transparent) {
    // Software painting leaves a transparent page's old pixels behind where it
    // turns see-through (the overlay kept part of its previous state's pill),
    // so a transparent window keeps composited rendering.
    if (transparent) {
        return;
    }
    // Composited rendering maps a GL stack into the web and UI processes: idle
    // on the sign-in page, all processes held 303 MiB of distinct pages with it
    // and 233 MiB without (RSS sum 461 against 385 MiB), and software painting
    // kept the main window as smooth (20 against 15 frames/s of an animation
    // while scrolling). A GPU would not change what the window draws, so the
    // policy does not depend on one.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velmora::linux_shell
