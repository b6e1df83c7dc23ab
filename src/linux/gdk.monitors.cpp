/*
 * Answers pointer and monitor questions from any thread by running each GDK read on the main loop
 * through read_on_main_loop and waiting at most answer_limit for it. Each reader turns GDK's
 * logical coordinates into physical pixels by multiplying by a monitor's scale factor. A reader
 * that finds no display, seat or monitor answers nothing, and so does a main loop that does not
 * answer in time.
 */
#include "linux/gdk.monitors.hpp"

#include <gdk/gdk.h>

#include <chrono>

#include "linux/glib.main_loop_answer.hpp"

namespace velmora::linux_shell {
namespace {

// Scales the work area, not the full geometry, into physical pixels: a 1280x720 area at (0, 0) and
// scale 2 becomes 2560x1440, with its origin doubled too. A null monitor answers nothing.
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

// A busy main loop answers well within this; a stuck one must not hold up the caller.
constexpr std::chrono::milliseconds answer_limit{2000};

// Merges two kinds of absence: no answer from the main loop and an answer of nothing both come
// back as nullopt.
template <class T>
std::optional<T> ask_gdk(std::string_view what, std::function<std::optional<T>()> read) {
    return read_on_main_loop<std::optional<T>>(what, answer_limit, std::move(read))
        .value_or(std::nullopt);
}

std::optional<shell::PhysicalPosition> read_pointer_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    // Gives the position in logical pixels across the display; the screen out-parameter is not
    // wanted.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // Uses the scale of the monitor under the pointer, or 1 when none is found, so that the
    // position is returned unscaled.
    int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return shell::PhysicalPosition{x * scale, y * scale};
}

std::optional<shell::Monitor> read_monitor_at(shell::PhysicalPosition point) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    // The point arrives in physical pixels, but GDK looks monitors up in logical ones, so the
    // point is divided by the first monitor's scale; (3000, 400) at scale 2 is looked up at (1500,
    // 200).
    int scale = first != nullptr ? gdk_monitor_get_scale_factor(first) : 1;
    return describe(gdk_display_get_monitor_at_point(display, point.x / scale, point.y / scale));
}

std::optional<shell::Monitor> read_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // Falls back to monitor 0 when no monitor is marked primary; describe answers nothing if that
    // one is missing too.
    return describe(primary != nullptr ? primary : gdk_display_get_monitor(display, 0));
}

}  // namespace

std::optional<shell::PhysicalPosition> pointer_position() {
    return ask_gdk<shell::PhysicalPosition>("pointer", read_pointer_position);
}

std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point) {
    return ask_gdk<shell::Monitor>("monitor list", [point] { return read_monitor_at(point); });
}

std::optional<shell::Monitor> primary_monitor() {
    return ask_gdk<shell::Monitor>("monitor list", read_primary_monitor);
}

}  // namespace velmora::linux_shell
