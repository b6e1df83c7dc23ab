/*
 * Checks and repairs UTF-8: valid sequences are copied and each maximal invalid subsequence
 * becomes one U+FFFD. Both public functions walk the bytes with sequence_length, which returns a
 * valid sequence's byte count or, negated, how many bytes an invalid one spans.
 */
#include "url/utf8.hpp"

namespace velmora::url {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or the length of the maximal invalid
// subsequence there as a negative number.
int sequence_length(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
        return 1;
    }
    int needed = 0;
    // The second byte's range narrows for E0, ED, F0 and F4 to exclude overlong forms, surrogates
    // and code points above U+10FFFF; every later byte uses 80..BF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // 80..C1 and F5..FF never start a sequence, so one byte is consumed as invalid.
        return -1;
    }
    for (int seen = 1; seen <= needed; ++seen) {
        if (i + seen >= bytes.size()) {
            // At the end of input the bytes seen so far form the invalid run: E2 82 at the very
            // end returns -2.
            return -seen;
        }
        const auto byte = static_cast<unsigned char>(bytes[i + seen]);
        if (byte < lower || byte > upper) {
            // The offending byte is not consumed: for E2 41 only E2 is replaced and 41 is read
            // next.
            return -seen;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const int length = sequence_length(bytes, i);
        if (length < 0) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // The extra 8 bytes leave room for a few replacements, each three bytes long where the input
    // may have had one.
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int length = sequence_length(bytes, i);
        if (length > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

}  // namespace velmora::url
