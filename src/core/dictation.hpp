#pragma once

#include <string>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace velmora::dictation {

// The user-visible texts the page supplies.
struct Labels {
    std::string starting = "Starting\u2026";
    std::string listening = "Listening";
    std::string tray_start = "Start dictation";
    std::string tray_stop = "Stop dictation";
};

// Reads Labels from an object with the four keys or an array of four strings.
tl::expected<Labels, std::string> read_labels(const shell::Json& value);

// The one way to bring the main window forward; callable from any thread.
void show_main_window(shell::App& app);

}  // namespace velmora::dictation
