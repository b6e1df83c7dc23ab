/*
 * Prepares raw URL text for parsing. Trimming drops leading and trailing bytes up to 0x20.
 * CleanInput scans once for tab, CR, LF and non-ASCII bytes, and copies only when something must
 * be removed or the UTF-8 repaired. Because view_ can point into storage_, the class forbids
 * copying.
 */
#include "url/input.hpp"

#include "url/utf8.hpp"

namespace velmora::url {

std::string_view trim_c0_control_and_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) {
        --end;
    }
    return text.substr(begin, end - begin);
}

CleanInput::CleanInput(std::string_view raw) : view_(raw) {
    bool has_tab_or_newline = false;
    bool has_non_ascii = false;
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80) [[unlikely]] {
            has_tab_or_newline |= byte == '\t' || byte == '\n' || byte == '\r';
            has_non_ascii |= byte >= 0x80;
        }
    }
    if (has_tab_or_newline) {
        storage_.reserve(raw.size());
        for (char c : raw) {
            if (c != '\t' && c != '\n' && c != '\r') {
                storage_.push_back(c);
            }
        }
        view_ = storage_;
    }
    // The UTF-8 check runs on the already tab-stripped text, and only when a byte of 0x80 or more
    // was seen.
    if (has_non_ascii && !is_valid_utf8(view_)) {
        storage_ = to_valid_utf8(view_);
        view_ = storage_;
    }
}

}  // namespace velmora::url
