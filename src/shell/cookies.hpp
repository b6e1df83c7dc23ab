#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "shell/result.hpp"

namespace velmora::shell {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<std::chrono::seconds> max_age;
    bool secure = false;
    bool http_only = false;
};

// The cookie store of a webview, named by its label. Both calls block until the
// store has answered, so they are made off the main thread.
class Cookies {
  public:
    virtual ~Cookies() = default;
    // The cookies the store would send with a request for `url`, in its order.
    virtual tl::expected<std::vector<Cookie>, std::string> cookies_for(
        std::string_view webview_label, const std::string& url) = 0;
    // Returns once the cookie is stored: a navigation requested afterwards sends it.
    virtual Result set_cookie(std::string_view webview_label, Cookie cookie) = 0;
};

}  // namespace velmora::shell
