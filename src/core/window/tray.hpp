#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/labels.hpp"
#include "core/dictation/dictation.hpp"
#include "shell/app.hpp"

namespace velmora::tray {

inline constexpr char default_shortcut[] = "CommandOrControl+Shift+KeyD";

// What the tray icon and its menu use.
struct Context {
    shell::Tray& tray;
    shell::Lifecycle& lifecycle;
    dictation::Context& dictation;
};

// Registers the default push-to-talk shortcut; failures are only logged.
void register_default_shortcut(dictation::Context& dictation);

// The tray icon with its menu: dictate, open, a separator, quit.
shell::Result build_tray(Context& context, std::span<const std::uint8_t> icon_png);

void tray_menu_handler(Context& context, std::string_view item_id);

}  // namespace velmora::tray
