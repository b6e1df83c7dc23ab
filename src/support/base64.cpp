/*
 * Converts bytes to base64 text and back, in the standard and URL-safe alphabets. Both encoders
 * share one routine, which turns whole three-byte groups into symbols through a precomputed pair
 * table and then writes the one- or two-byte tail symbol by symbol. The decoder takes only the
 * standard alphabet and rejects any text the standard encoder would not have written.
 */
#include "support/base64.hpp"

#include <array>
#include <cstring>

namespace velmora {

namespace {

constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xff;

// Every byte starts out invalid, so '=', white space and the two URL-safe symbols all fail to
// decode.
constexpr std::array<std::uint8_t, 256> decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(standard_alphabet[i])] = i;
    }
    return table;
}

constexpr auto standard_decode = decode_table();

// Two symbols for every 12-bit value, so a group of three bytes takes two
// look-ups and two stores.
using PairTable = std::array<char, 8192>;

constexpr PairTable pair_table(const char* alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        // Entry i holds the symbol for its high six bits, then the one for its low six. For
        // example, the 12-bit value 65 gives alphabet[1] then alphabet[1].
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}

constexpr PairTable standard_pairs = pair_table(standard_alphabet);
constexpr PairTable url_pairs = pair_table(url_alphabet);

// Writes into a buffer sized once; this runs for every audio message.
std::string encode(const std::uint8_t* in, std::size_t size, const char* alphabet,
                   const PairTable& pairs, bool pad) {
    const std::size_t whole = size / 3;
    const std::size_t rest = size % 3;
    std::size_t length = whole * 4;
    if (rest != 0) {
        // A tail of one or two bytes takes four symbols with padding, or rest + 1 without it. Five
        // bytes give 8 symbols padded or 7 unpadded.
        length += pad ? 4 : rest + 1;
    }
    std::string out(length, '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        // Packs the group into 24 bits, so that its upper and lower 12-bit halves each index one
        // symbol pair.
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(o, &pairs[std::size_t{2} * (n >> 12)], 2);
        std::memcpy(o + 2, &pairs[std::size_t{2} * (n & 0xfff)], 2);
    }
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{in[0]} << 16;
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[(n >> 12) & 63];
        if (pad) {
            o[2] = '=';
            o[3] = '=';
        }
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[(n >> 12) & 63];
        o[2] = alphabet[(n >> 6) & 63];
        if (pad) {
            o[3] = '=';
        }
    }
    return out;
}

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), url_alphabet, url_pairs, false);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes_of(bytes), bytes.size(), url_alphabet, url_pairs, false);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), standard_alphabet, standard_pairs, true);
}

std::string base64_encode(std::string_view bytes) {
    return encode(bytes_of(bytes), bytes.size(), standard_alphabet, standard_pairs, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Only the last two symbols are checked here; an '=' anywhere earlier is not in the decode
        // table and fails in the loop.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t symbols = text.size() - padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const std::uint8_t value = standard_decode[static_cast<unsigned char>(text[i])];
        if (value == invalid) {
            return std::nullopt;
        }
        // Older bits shift past the top of the 32-bit word and are dropped; only the low pending
        // bits are still needed.
        bits = (bits << 6) | value;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            // Emits the eight bits just above those still pending. After four symbols, 24 bits
            // have made three bytes and none remain.
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
        }
    }
    // What remains are the unused low bits of the last symbol.
    if ((bits & ((1u << pending) - 1)) != 0) {
        // Two symbols before "==" give 12 bits: one byte and 4 leftover bits, which must all be
        // zero. Empty text leaves no bits and decodes to no bytes.
        return std::nullopt;
    }
    return out;
}

}  // namespace velmora
