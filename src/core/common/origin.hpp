#pragma once

#include <array>
#include <string_view>

#include "url/url.hpp"

namespace velmora::origin {

// The service's https origin: scheme and host, no port, no trailing slash.
std::string_view app_origin();

// The hosts the main webview may show besides the app origin, compared exactly.
const std::array<std::string_view, 3>& extra_hosts();

// The app origin with its path replaced by `path`.
url::Url app_url(std::string_view path);

// Whether a URL's origin is the app origin and it carries no user name or password.
bool is_app_origin_without_credentials(const url::Url& url);

}  // namespace velmora::origin
