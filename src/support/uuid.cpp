/*
 * Turns a UUID written in one of four accepted shapes into the 36-character lower-case 8-4-4-4-12
 * form, or nullopt. canonical_uuid picks the shape by length alone and strips the braces or the
 * prefix. from_hyphenated checks the four hyphen positions and gathers the 32 digits. from_digits
 * then checks that each digit is hex, lowers it and puts the hyphens back.
 */
#include "support/uuid.hpp"

#include <cstddef>

namespace velmora {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Canonical form from exactly 32 hex digits.
std::optional<std::string> from_digits(std::string_view digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (!is_hex_digit(digits[i])) {
            return std::nullopt;
        }
        // A hyphen goes before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out.push_back('-');
        }
        out.push_back(lower(digits[i]));
    }
    return out;
}

std::optional<std::string> from_hyphenated(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In 36 characters of 8-4-4-4-12, the hyphens sit at indexes 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
        } else {
            digits.push_back(text[i]);
        }
    }
    return from_digits(digits);
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    // Length alone picks the shape, so a 38-character text without braces matches none and ends as
    // nullopt.
    if (text.size() == 32) {
        return from_digits(text);
    }
    if (text.size() == 36) {
        return from_hyphenated(text);
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return from_hyphenated(text.substr(1, 36));
    }
    // Only the nine-character prefix is compared without case, and the 36 characters after it go
    // through from_hyphenated, so the whole text must be 45 characters.
    if (text.size() == urn_prefix.size() + 36 &&
        equals_ignoring_ascii_case(text.substr(0, urn_prefix.size()), urn_prefix)) {
        return from_hyphenated(text.substr(urn_prefix.size()));
    }
    return std::nullopt;
}

}  // namespace velmora
