/*
 * UTF-8 helpers built on one strict decoder, decode_at, which validates a single scalar value at
 * an offset. count_scalar_values and decode_utf8 reject the whole input at the first ill-formed
 * sequence, while trim_unicode_whitespace and debug_form step over a bad byte one at a time.
 * Character classes come from ICU, except whitespace, which is a fixed list.
 */
#include "support/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace velmora {

namespace {

struct Decoded {
    char32_t value;
    std::size_t length;
};

bool is_continuation(std::uint8_t byte) {
    return (byte & 0xc0) == 0x80;
}

// The well-formed sequences of the Unicode standard (table 3-7); anything
// else is nullopt. The second byte's range is what excludes overlong forms,
// surrogates and values above U+10FFFF.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    // Indexing is unchecked: callers pass at below size, and the length check comes before any
    // byte after the lead is read.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xbf;
    char32_t value = 0;
    // C0 and C1 are excluded since they only begin overlong two-byte forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        // E0 needs a second byte of at least A0, rejecting overlong three-byte forms; ED caps it
        // at 9F, rejecting the surrogates D800 to DFFF.
        if (lead == 0xe0) {
            second_low = 0xa0;
        } else if (lead == 0xed) {
            second_high = 0x9f;
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        // F0 needs at least 90 against overlong forms; F4 caps at 8F so values stay at or below
        // U+10FFFF.
        if (lead == 0xf0) {
            second_low = 0x90;
        } else if (lead == 0xf4) {
            second_high = 0x8f;
        }
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (text.size() - at < length) {
        return std::nullopt;
    }
    if (byte(1) < second_low || byte(1) > second_high) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) {
            return std::nullopt;
        }
        // Example: E2 82 AC starts at 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (byte(i) & 0x3f);
    }
    return Decoded{value, length};
}

// Rust's notion of printable: everything except the general categories Cc,
// Cf, Cs, Co, Cn, Zl, Zp and Zs, with the plain space allowed.
bool is_printable(char32_t c) {
    // The plain space is category Zs, so it must be allowed before the switch.
    if (c == U' ') {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_unicode_escape(std::string& out, char32_t c) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((c >> shift) & 0xf) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        out.push_back(hex[(c >> shift) & 0xf]);
    }
    out.push_back('}');
}

}  // namespace

std::optional<std::size_t> count_scalar_values(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < utf8.size(); ++count) {
        const auto decoded = decode_at(utf8, at);
        if (!decoded) {
            return std::nullopt;
        }
        at += decoded->length;
    }
    return count;
}

std::optional<std::u32string> decode_utf8(std::string_view utf8) {
    std::u32string decoded_text;
    // The byte count is an upper bound on the number of scalar values.
    decoded_text.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const auto decoded = decode_at(utf8, at);
        if (!decoded) {
            return std::nullopt;
        }
        decoded_text.push_back(decoded->value);
        at += decoded->length;
    }
    return decoded_text;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
    // begin starts past end, so empty or all-whitespace input yields an empty view.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto decoded = decode_at(utf8, at);
        // An ill-formed byte counts as one non-whitespace byte, so it is kept inside the trimmed
        // range.
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded || !is_unicode_whitespace(decoded->value)) {
            begin = std::min(begin, at);
            end = at + length;
        }
        at += length;
    }
    // The result views the input, so it is valid only as long as the input.
    return begin < end ? utf8.substr(begin, end - begin) : utf8.substr(0, 0);
}

std::string debug_form(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (std::size_t at = 0; at < utf8.size();) {
        const auto decoded = decode_at(utf8, at);
        if (!decoded) {
            // Each bad byte is replaced separately: a three-byte sequence cut to two bytes yields
            // two replacements.
            out += "\\u{fffd}";
            ++at;
            continue;
        }
        const char32_t c = decoded->value;
        switch (c) {
            case U'\0':
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            default:
                // Grapheme-extending characters are escaped even when printable, so they cannot
                // attach to the preceding character or quote.
                if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) ||
                    !is_printable(c)) {
                    append_unicode_escape(out, c);
                } else {
                    // Printable characters are copied as their original bytes rather than
                    // re-encoded.
                    out.append(utf8.substr(at, decoded->length));
                }
        }
        at += decoded->length;
    }
    out.push_back('"');
    return out;
}

}  // namespace velmora
