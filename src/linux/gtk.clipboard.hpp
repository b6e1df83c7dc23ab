#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "shell/clipboard.hpp"

namespace velmora::linux_shell {

// The most a paste keeps of what the clipboard held: room for a text of tens of
// megabytes (a log, a data export) with a lossless 4K picture beside it, while
// no paste ever holds more of the user's data than this.
inline constexpr std::size_t clipboard_save_budget = std::size_t{128} * 1024 * 1024;

// How long the save may take in all. An owner asked for a 4K screenshot as PNG
// encodes it first (1.4 s seen on a busy machine); an owner slower than this
// would hold up the paste longer than the dictation took, so what was read by
// then is what comes back.
inline constexpr std::chrono::milliseconds clipboard_save_time_limit{3000};

// The X clipboard through GTK. Every step runs on the main loop, which the
// calling thread waits for; the loop keeps serving other applications meanwhile.
std::unique_ptr<shell::Clipboard> make_gtk_clipboard();

}  // namespace velmora::linux_shell
