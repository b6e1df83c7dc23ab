#pragma once

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace velmora::url::testing {

inline bool is_surrogate_escape(const std::string& text, std::size_t i, char first, char last) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u' ||
        (text[i + 2] | 0x20) != 'd') {
        return false;
    }
    const char c = static_cast<char>(text[i + 3] | 0x20);
    return c >= first && c <= last;
}

// The data holds lone surrogates that browsers turn into U+FFFD before parsing (the
// URL APIs take USVStrings); JSON libraries refuse them, so do that replacement here.
inline std::string replace_lone_surrogates(std::string text) {
    for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] == '\\') {
            ++i;
            continue;
        }
        if (is_surrogate_escape(text, i, '8', 'b')) {
            if (is_surrogate_escape(text, i + 6, 'c', 'f')) {
                i += 11;
                continue;
            }
            text.replace(i, 6, "\\uFFFD");
        } else if (is_surrogate_escape(text, i, 'c', 'f')) {
            text.replace(i, 6, "\\uFFFD");
        }
    }
    return text;
}

// Reads one of the web-platform-tests data files copied under data/.
inline nlohmann::json load_wpt(const std::string& relative_path) {
    const std::string path = std::string(VELMORA_URL_TEST_DATA) + "/" + relative_path;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(replace_lone_surrogates(std::move(text)));
}

}  // namespace velmora::url::testing
