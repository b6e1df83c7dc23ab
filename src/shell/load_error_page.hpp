#pragma once

#include <string>
#include <string_view>

namespace velmora::shell {

// The page shown in place of one that could not be loaded: what failed and why,
// readable on the window's dark background.
std::string load_error_page(std::string_view url, std::string_view reason);

}  // namespace velmora::shell
