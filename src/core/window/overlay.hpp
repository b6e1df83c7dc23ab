#pragma once

#include <string_view>

#include "core/common/labels.hpp"
#include "shell/app.hpp"

namespace velmora::overlay {

inline constexpr char scheme[] = "vl-dictation";
inline constexpr char page_url[] = "vl-dictation://localhost/dictation.html";

shell::WindowSpec overlay_window_spec();
shell::Result build_overlay_window(shell::Windows& windows);

// Every request of the overlay scheme gets the overlay page.
shell::SchemeResponse overlay_page_handler(std::string_view uri);

}  // namespace velmora::overlay
