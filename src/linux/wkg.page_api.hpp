#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/invocation.hpp"

namespace velmora::linux_shell {

class GtkShellWindow;

// Takes one page call that reached the window's script message handler through
// the permissions and the argument reading to the command entry, answering it
// through the WebKit reply (from any thread, exactly once).
void handle_page_call(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);

}  // namespace velmora::linux_shell
