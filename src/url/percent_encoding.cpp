/*
 * Percent-encodes and decodes URL text with a 256-entry table that gives, for every byte, a
 * bitmask of the encode sets containing it, so one AND tests membership in any set.
 * append_percent_encoded copies runs of bytes outside the chosen set in one append and writes each
 * byte inside it as '%' and two uppercase hex digits. percent_decode turns valid "%XX" triples
 * back into bytes.
 */
#include "url/percent_encoding.hpp"

#include <array>

namespace velmora::url {
namespace {

// Each EncodeSet enumerator is used as a single-bit mask over the table entries.
constexpr std::uint8_t bit(EncodeSet set) {
    return static_cast<std::uint8_t>(set);
}

constexpr std::uint8_t kAll = 0xFF;
constexpr std::uint8_t kAllButC0 = kAll & ~bit(EncodeSet::c0_control);
constexpr std::uint8_t kPathUp = bit(EncodeSet::path) | bit(EncodeSet::userinfo) |
                                 bit(EncodeSet::component) | bit(EncodeSet::form_urlencoded);
constexpr std::uint8_t kQueryUp = bit(EncodeSet::query) | bit(EncodeSet::special_query) | kPathUp;
constexpr std::uint8_t kUserinfoUp =
    bit(EncodeSet::userinfo) | bit(EncodeSet::component) | bit(EncodeSet::form_urlencoded);
constexpr std::uint8_t kComponentUp = bit(EncodeSet::component) | bit(EncodeSet::form_urlencoded);

// One bit per set for every byte: which sets contain it.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        // Control bytes, DEL and every non-ASCII byte belong to all sets.
        if (b < 0x20 || b > 0x7E) {
            table[b] = kAll;
        }
    }
    for (unsigned char c : std::string_view(" \"<>")) {
        // Space and these quote and angle characters are in every set except the C0 control set.
        table[c] = kAllButC0;
    }
    table['`'] = bit(EncodeSet::fragment) | kPathUp;
    table['#'] = kQueryUp;
    table['\''] = bit(EncodeSet::special_query) | bit(EncodeSet::form_urlencoded);
    for (unsigned char c : std::string_view("?^{}")) {
        table[c] = kPathUp;
    }
    for (unsigned char c : std::string_view("/:;=@[\\]|")) {
        table[c] = kUserinfoUp;
    }
    for (unsigned char c : std::string_view("$%&+,")) {
        table[c] = kComponentUp;
    }
    for (unsigned char c : std::string_view("!()~")) {
        table[c] = bit(EncodeSet::form_urlencoded);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kSets = make_table();
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

// For example, "a b" encoded with the query set becomes "a%20b".
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    const std::uint8_t mask = bit(set);
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if ((kSets[byte] & mask) == 0) {
            continue;
        }
        out.append(bytes.data() + run_start, i - run_start);
        const char escaped[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0xF]};
        out.append(escaped, 3);
        run_start = i + 1;
    }
    out.append(bytes.data() + run_start, bytes.size() - run_start);
}

bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a hex digit; letters are folded to lowercase with 0x20 before subtracting.
int hex_value(char c) {
    if (c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied unchanged, so "%zz" stays as is while
        // "%2F" becomes "/".
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace velmora::url
