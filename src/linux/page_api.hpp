#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "linux/gobject_ptr.hpp"
#include "shell/invocation.hpp"

namespace velmora::linux_shell {

class GtkShellWindow;

// Answers a page call through the WebKit reply; usable from any thread.
std::shared_ptr<shell::Responder> make_responder(WebKitScriptMessageReply* reply,
                                                 JSCContext* context);

std::shared_ptr<const shell::CallSource> make_call_source(std::weak_ptr<GtkShellWindow> window,
                                                          std::uint64_t generation,
                                                          std::string window_label,
                                                          std::string webview_label);

// The arguments of a page call; refused when they are not JSON or nest too deep
// for the recursive copies and walks that follow.
tl::expected<shell::Json, std::string> parse_call_arguments(std::string_view text);

// The JSON text of a page-API reply envelope.
std::string reply_envelope(bool ok, const shell::Json& value);

}  // namespace velmora::linux_shell
