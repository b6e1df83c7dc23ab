#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "url/url.hpp"

namespace velmora::url {

// The host parser: appends the serialised host for `input` to `out`. A special URL's
// host is a domain or an IP address; any other URL's host is opaque (or IPv6).
tl::expected<void, ParseError> append_host(std::string& out, std::string_view input, bool special);

}  // namespace velmora::url
