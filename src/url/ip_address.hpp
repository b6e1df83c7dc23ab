#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

using Ipv6Address = std::array<std::uint16_t, 8>;

// The host parser's "ends in a number" test: true when the host must be an IPv4 address.
bool ends_in_a_number(std::string_view host);

// The IPv4 parser (decimal, octal and hex parts, 1 to 4 of them); nullopt is failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
void append_ipv4(std::string& out, std::uint32_t address);

// The IPv6 parser for the text between the brackets; nullopt is failure.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);
// Compressed serialisation, without brackets.
void append_ipv6(std::string& out, const Ipv6Address& address);

}  // namespace velmora::url
