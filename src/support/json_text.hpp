#pragma once

// Reading JSON text from outside. nlohmann's reader takes a NUL byte for the end
// of the text and would accept what comes before it, whatever follows; JSON text
// never holds a raw NUL, so text with one is no JSON text.

#include <nlohmann/json.hpp>
#include <string_view>

namespace velmora {

inline bool holds_raw_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The value of `text`, or a discarded value when it is no JSON text.
inline nlohmann::json parse_json_text(std::string_view text) {
    if (holds_raw_nul(text)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmora
