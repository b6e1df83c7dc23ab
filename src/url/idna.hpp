#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "url/url.hpp"

namespace velmora::url {

// The URL Standard's "domain to ASCII": UTS #46 ToASCII (through ICU) with
// CheckHyphens off, CheckBidi and CheckJoiners on, non-transitional processing, and
// UseSTD3ASCIIRules and VerifyDnsLength set to `be_strict`. `domain` is UTF-8.
tl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain,
                                                      bool be_strict = false);

}  // namespace velmora::url
