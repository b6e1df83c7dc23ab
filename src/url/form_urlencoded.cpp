/*
 * Parses and serialises application/x-www-form-urlencoded text. Parsing splits on '&' and then the
 * first '='. Parts are decoded with '+' as space before percent-decoding, and invalid UTF-8 is
 * repaired. Serialising repairs invalid UTF-8, percent-encodes each run between spaces, and writes
 * each space as '+'.
 */
#include "url/form_urlencoded.hpp"

#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace velmora::url {
namespace {

// '+' is replaced before percent-decoding, so an escaped plus survives: "a+b%2B" decodes to "a
// b+".
std::string decode_part(std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
        if (c == '+') {
            c = ' ';
        }
    }
    std::string bytes = percent_decode(plus_as_space);
    if (!is_valid_utf8(bytes)) {
        return to_valid_utf8(bytes);
    }
    return bytes;
}

void append_encoded(std::string& out, std::string_view text) {
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = to_valid_utf8(text);
        text = valid;
    }
    std::size_t start = 0;
    // Runs at least once, so empty text adds nothing. "a b " gives "a", '+', "b", '+', and an
    // empty final run.
    while (start <= text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        append_percent_encoded(out, text.substr(start, end - start), EncodeSet::form_urlencoded);
        if (space == std::string_view::npos) {
            break;
        }
        out.push_back('+');
        start = space + 1;
    }
}

}  // namespace

QueryPairs parse_form_urlencoded(std::string_view input) {
    QueryPairs pairs;
    std::size_t start = 0;
    // Empty sequences, as in "&&" or a trailing '&', are skipped. "a" gives value "", and "a=b=c"
    // gives name "a" and value "b=c".
    while (start <= input.size()) {
        const std::size_t amp = input.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? input.size() : amp;
        const std::string_view sequence = input.substr(start, end - start);
        if (!sequence.empty()) {
            const std::size_t eq = sequence.find('=');
            const std::string_view name = sequence.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
            pairs.emplace_back(decode_part(name), decode_part(value));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) {
            out.push_back('&');
        }
        first = false;
        append_encoded(out, name);
        // '=' is always written, so a pair with an empty value serialises as "a=".
        out.push_back('=');
        append_encoded(out, value);
    }
    return out;
}

}  // namespace velmora::url
