#pragma once

#include <string>
#include <string_view>

namespace velmora::url {

bool is_valid_utf8(std::string_view bytes);

// Decodes as the Encoding Standard's UTF-8 decoder does (one U+FFFD per maximal
// invalid subsequence) and re-encodes.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmora::url
