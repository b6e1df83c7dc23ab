#pragma once

#include <optional>

#include "shell/window.hpp"

namespace velmora::linux_shell {

// Any thread: GDK is asked on the main thread. Positions and areas in
// physical pixels.
std::optional<shell::PhysicalPosition> pointer_position();
std::optional<shell::Monitor> monitor_at(shell::PhysicalPosition point);
std::optional<shell::Monitor> primary_monitor();

}  // namespace velmora::linux_shell
