#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "url/pattern.hpp"

namespace velmora::url {

using ComponentStrings = std::array<std::optional<std::string>, UrlPattern::kComponentCount>;

// Splits a constructor string into component pattern strings, as the standard's
// constructor string parser does. `protocol_is_special` decides, for the protocol
// pattern string, whether it can match a special scheme.
ComponentStrings split_constructor_string(
    std::string_view input, const std::function<bool(std::string_view)>& protocol_is_special);

}  // namespace velmora::url
