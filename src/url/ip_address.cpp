/*
 * Parses and serialises the hosts the URL host parser treats as IP addresses. IPv4 text splits at
 * dots into up to four numbers, each decimal, octal with a leading 0, or hex with 0x; all but the
 * last must fit in a byte, and the last fills the bytes that remain. IPv6 text is read into eight
 * 16-bit pieces, allowing one "::" run and a dotted IPv4 tail. It is written back in lower-case
 * hex with the longest zero run compressed.
 */
#include "url/ip_address.hpp"

#include <charconv>

#include "url/percent_encoding.hpp"

namespace velmora::url {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Values beyond 32 bits only need to be recognised as too large.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;

struct Ipv4Number {
    std::uint64_t value = 0;
};

// Reads one dotted part: "0x1F" is 31 and "017" is 15. "0" stays decimal because a prefix needs
// two characters. "08" fails because 8 is not an octal digit, and "0x" alone yields 0.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Clamping keeps the value from wrapping on long input while leaving it above every limit
        // parse_ipv4 accepts.
        if (value > kTooLarge) {
            value = kTooLarge;
        }
    }
    return Ipv4Number{value};
}

}  // namespace

// Drops one trailing dot, then tests the last label: "a.b.0x10." is true, "a.b" is false, and "."
// or an empty host is false. A label of digits alone counts without its value being checked.
bool ends_in_a_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
        if (host.empty()) {
            return false;
        }
    }
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) {
        return false;
    }
    bool all_digits = true;
    for (char c : last) {
        all_digits = all_digits && is_digit(c);
    }
    return all_digits || parse_ipv4_number(last).has_value();
}

// One trailing dot is ignored, and any other empty part fails, as does a fifth part. The last
// number covers the bytes the earlier ones leave. For "1.2.3", 1 and 2 fill the top two bytes and
// 3 must be below 2^16, giving 0x01020003; a single part must be below 2^32.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint64_t numbers[4] = {};
    std::size_t count = 0;
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (count == 4) {
            return std::nullopt;
        }
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers[count++] = number->value;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
        address |= numbers[i] << (8 * (3 - i));
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(address + last);
}

void append_ipv4(std::string& out, std::uint32_t address) {
    char text[16];
    char* end = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        end = std::to_chars(end, text + sizeof text, (address >> shift) & 0xFF).ptr;
        if (shift > 0) {
            *end++ = '.';
        }
    }
    out.append(text, static_cast<std::size_t>(end - text));
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    const auto at_end = [&](std::size_t i) { return i >= text.size(); };

    // A leading colon must begin "::". compress records the piece index where the zero run will be
    // inserted.
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (!at_end(p)) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end(p) && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dot after hex digits means those digits begin a dotted IPv4 tail. The position backs
        // up to reread them as decimal, and the tail needs two free pieces, so piece may be at
        // most 6.
        if (at(p) == '.' && !at_end(p)) {
            if (length == 0) {
                return std::nullopt;
            }
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (!at_end(p)) {
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at_end(p) || !is_digit(at(p))) {
                    return std::nullopt;
                }
                int ipv4_piece = -1;
                while (!at_end(p) && is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        // A single colon must be followed by more text, so "1:" fails.
        if (at(p) == ':' && !at_end(p)) {
            ++p;
            if (at_end(p)) {
                return std::nullopt;
            }
        } else if (!at_end(p)) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Pieces written after compress move to the end, leaving zeroes between. For "1::2", piece 0
    // holds 1, compress is 2, and 2 moves from piece 2 to piece 7. Without "::", all eight pieces
    // must be given.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

void append_ipv6(std::string& out, const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t compress = 8;
    // Starting best_length at 1 means only runs of two or more count, and the strict comparison
    // keeps the first of equal runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == compress) {
            // At index 0 the run needs both colons; elsewhere the previous piece has already
            // written one.
            out.append(i == 0 ? "::" : ":");
            i += best_length - 1;
            continue;
        }
        char text[4];
        const auto end = std::to_chars(text, text + 4, address[i], 16).ptr;
        out.append(text, static_cast<std::size_t>(end - text));
        if (i != 7) {
            out.push_back(':');
        }
    }
}

}  // namespace velmora::url
