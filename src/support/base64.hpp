#pragma once

// Base64 (RFC 4648). Bytes cross between pages and native code as base64
// text, since a webview message cannot carry binary data.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The URL-safe alphabet (RFC 4648 section 5), without "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// The standard alphabet with "=" padding, as JavaScript's btoa writes it.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict inverse of base64_encode: standard alphabet, length a multiple of
// four, padding only at the end, no white space, and unused bits of the last
// symbol zero (so each byte string has exactly one accepted text).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora
