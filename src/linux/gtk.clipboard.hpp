#pragma once

#include <cstddef>
#include <memory>

#include "shell/clipboard.hpp"

namespace velmora::linux_shell {

// Beyond this many bytes in all, only the text of the clipboard is kept.
inline constexpr std::size_t clipboard_save_limit = std::size_t{64} * 1024 * 1024;

// The X clipboard through GTK. Every step runs on the main loop, which the
// calling thread waits for; the loop keeps serving other applications meanwhile.
std::unique_ptr<shell::Clipboard> make_gtk_clipboard();

}  // namespace velmora::linux_shell
