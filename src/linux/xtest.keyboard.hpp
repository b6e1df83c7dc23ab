#pragma once

#include <memory>
#include <string>

#include "shell/keyboard.hpp"

namespace velmora::linux_shell {

// Key events through the XTest extension of the X display named
// `display_name`, over a connection of its own so any thread may send.
std::unique_ptr<shell::Keyboard> make_xtest_keyboard(std::string display_name);

}  // namespace velmora::linux_shell
