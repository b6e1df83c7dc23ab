#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/shortcuts.hpp"

namespace velmora::shell {

// Reads the shortcut notation: tokens joined by "+", every token but the last a
// modifier, the last one the key.
//
// - Modifiers, in any letter case: Control or Ctrl; Alt or Option; Shift;
//   Command, Cmd, Super or Meta (the Super key); CommandOrControl or CmdOrCtrl,
//   which is Control here. A modifier named twice, even by two aliases, is an error.
// - The key: a W3C UI Events KeyboardEvent code value (a physical key) in any
//   letter case, answered in its standard spelling ("keyd" gives "KeyD").
//   Function keys take leading zeros ("F07" is F7).
// - Blanks (spaces and tabs) around a token are ignored: whoever needs the exact
//   spelling checks the text itself.
tl::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// The one spelling of a shortcut: its modifiers in the order Control, Alt,
// Shift, Super, then its key; what `parse_shortcut` reads back as the same.
std::string shortcut_text(const Shortcut& shortcut);

// Every key `parse_shortcut` accepts, in its standard spelling.
std::span<const std::string_view> shortcut_keys();

}  // namespace velmora::shell
