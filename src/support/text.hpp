#pragma once

// Unicode helpers over UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The number of Unicode scalar values, or nullopt when the text is not valid
// UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut sequences).
std::optional<std::size_t> count_scalar_values(std::string_view utf8);

// The Unicode scalar values of the text, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view utf8);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing White_Space characters. Bytes that
// are not valid UTF-8 count as text, never as white space.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// The text in double quotes with escapes, the way Rust's Debug shows a str:
// \" \\ \t \r \n \0, and \u{hex} (lower case, no leading zeros) for other
// characters that are not printable or that extend a grapheme (combining
// marks and the like). Printable characters, emoji and letters of any script
// included, stay as they are. Each byte that is not part of valid UTF-8
// shows as \u{fffd}.
std::string debug_form(std::string_view utf8);

}  // namespace velmora
