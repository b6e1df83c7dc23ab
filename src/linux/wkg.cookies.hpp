#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string_view>

#include "shell/cookies.hpp"

namespace velmora::linux_shell {

// Finds the cookie manager of the webview labelled `label`; called on the main
// thread only. Null when there is no such webview.
using CookieManagerLookup = std::function<WebKitCookieManager*(std::string_view label)>;

// The cookie stores of the program's webviews through WebKit's cookie manager.
// Its calls block their (non-main) thread while the main loop asks WebKit.
std::unique_ptr<shell::Cookies> make_webkit_cookies(CookieManagerLookup lookup);

}  // namespace velmora::linux_shell
