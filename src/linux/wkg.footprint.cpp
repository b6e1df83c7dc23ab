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
    // on the sign-in page, all processes held 301 MiB of distinct pages with it
    // and 233 MiB without (RSS sum 459 against 385 MiB). The main window kept
    // its frame rate (an animation while the page scrolls: 8 to 16 frames/s
    // either way on a loaded machine's software GL, within the runs' spread).
    // Nothing the window shows needs a GPU, so the policy ignores whether there
    // is one.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

MemoryPressureSettings web_process_memory_pressure() {
    // A page that had shown and dropped 16 large images, then hidden for 65 s:
    // the web process held 187 MiB (PSS) at WebKit's limit (the machine's
    // memory) and 102 MiB at a limit of 200 MiB as at 100 MiB; all processes'
    // distinct pages went from 391 to 301 MiB. The higher limit starts
    // releasing later while the window is in use. Idle on the sign-in page it
    // changes nothing, and the main window's animation kept its frame rate.
    // The other levers measured changed nothing: the document-viewer cache
    // model, clearing the memory cache after 60 s hidden, and a limit for the
    // network process.
    MemoryPressureSettings settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), 200);
    return settings;
}

}  // namespace velmora::linux_shell
