#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::url {

enum class PatternTokenType : std::uint8_t {
    open,
    close,
    regexp,
    name,
    character,
    escaped_character,
    other_modifier,
    asterisk,
    end,
    invalid_character,
};

struct PatternToken {
    PatternTokenType type;
    std::size_t index;  // byte offset of the token in the input
    std::string_view value;
};

// The URL Pattern Standard's tokenizer with the "lenient" policy: malformed names,
// regexps and escapes become invalid-char tokens. `input` must be valid UTF-8.
std::vector<PatternToken> tokenize_pattern(std::string_view input);

}  // namespace velmora::url
