#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::url {

// The percent-encode sets of the URL Standard; each one includes the one before it,
// except special_query, which only adds "'" to query.
enum class EncodeSet : std::uint8_t {
    c0_control = 1U << 0,
    fragment = 1U << 1,
    query = 1U << 2,
    special_query = 1U << 3,
    path = 1U << 4,
    userinfo = 1U << 5,
    component = 1U << 6,
    form_urlencoded = 1U << 7,
};

// Appends `bytes` with every byte of `set` written as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces each %XX with its byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

bool is_ascii_hex_digit(char c);
int hex_value(char c);

}  // namespace velmora::url
