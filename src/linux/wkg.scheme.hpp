#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "linux/gobject.ptr.hpp"
#include "shell/app.hpp"

namespace velmora::linux_shell {

// The program's one web context: ephemeral, serving the program's URI schemes,
// each display-isolated so only its own pages can load it. The handlers must
// outlive the context.
GObjectPtr<WebKitWebContext> make_web_context(
    const std::map<std::string, shell::SchemeHandler>& schemes);

}  // namespace velmora::linux_shell
