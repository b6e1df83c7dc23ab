#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing; names and values come out as valid UTF-8.
QueryPairs parse_form_urlencoded(std::string_view input);

// application/x-www-form-urlencoded serialising (space as '+').
std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace velmora::url
