#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace velmora::url {

// `scheme` is lower case.
SchemeKind classify_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(SchemeKind kind);

}  // namespace velmora::url
