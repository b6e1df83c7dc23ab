#pragma once

#include <string>
#include <tl/expected.hpp>

namespace velmora::shell {

// Success, or the platform's error text.
using Result = tl::expected<void, std::string>;

}  // namespace velmora::shell
