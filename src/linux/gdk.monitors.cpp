#include "linux/gdk.monitors.hpp"

#include <gdk/gdk.h>

namespace velmora::linux_shell {
namespace {

std::optional<shell::Monitor> describe(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return shell::Monitor{
        {{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}},
        static_cast<double>(scale)};
}

}  // namespace

std::optional<shell::PhysicalPosition> pointer_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return shell::PhysicalPosition{x * scale, y * scale};
}

std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    int scale = first != nullptr ? gdk_monitor_get_scale_factor(first) : 1;
    return describe(gdk_display_get_monitor_at_point(display, point.x / scale, point.y / scale));
}

std::optional<shell::Monitor> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    return describe(primary != nullptr ? primary : gdk_display_get_monitor(display, 0));
}

}  // namespace velmora::linux_shell
