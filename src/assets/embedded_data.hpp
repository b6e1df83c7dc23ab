#pragma once

#include <cstdint>
#include <span>

// Defined by the source that embed_assets generates at build time.
namespace velmora::assets::embedded {

extern const std::span<const std::uint8_t> overlay_page;
extern const std::span<const std::uint8_t> overlay_page_brotli;
extern const std::span<const std::uint8_t> bridge_script;

}  // namespace velmora::assets::embedded
