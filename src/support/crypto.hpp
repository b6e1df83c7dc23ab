#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velmora {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// 32 bytes from the operating system's random source, or its error text.
tl::expected<std::array<std::uint8_t, 32>, std::string> random_bytes_32();

}  // namespace velmora
