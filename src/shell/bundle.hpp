#pragma once

#include <string_view>

namespace velmora::shell {

// Where a release bundle keeps the program: the installer checks a package
// for it, and the bundle's desktop entry names it.
inline constexpr std::string_view bundle_program = "bin/velmora-desktop";

}  // namespace velmora::shell
