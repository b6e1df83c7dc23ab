#pragma once

// The names by which every feature reaches the two windows and the tray icon.

namespace velmora::main_window {
inline constexpr char label[] = "main";
}  // namespace velmora::main_window

namespace velmora::overlay {
inline constexpr char label[] = "dictation-overlay";
}  // namespace velmora::overlay

namespace velmora::tray {
inline constexpr char id[] = "main-tray";
inline constexpr char tooltip[] = "Velmora";
}  // namespace velmora::tray
