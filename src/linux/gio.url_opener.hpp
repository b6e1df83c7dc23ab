#pragma once

#include <string>

#include "shell/result.hpp"

namespace velmora::linux_shell {

// Hands the URL to GIO's default handler for its scheme; never a shell.
shell::Result open_with_default_handler(const std::string& url);

}  // namespace velmora::linux_shell
