#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/labels.hpp"
#include "shell/app.hpp"

namespace velmora::tray {

inline constexpr char default_shortcut[] = "CommandOrControl+Shift+KeyD";

// Registers the default push-to-talk shortcut; failures are only logged.
void register_default_hotkey(shell::App& app);

// The tray icon with its menu: dictate, open, a separator, quit.
shell::Result build_tray(shell::App& app, std::span<const std::uint8_t> icon_png);

void tray_menu_handler(shell::App& app, std::string_view item_id);

}  // namespace velmora::tray
