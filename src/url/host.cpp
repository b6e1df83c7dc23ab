/*
 * Parses and serialises a URL host. append_host sends bracketed input to the IPv6 path and a
 * non-special URL's host to the opaque path. Everything else goes to append_domain, which
 * percent-decodes, then lower-cases or runs IDNA ToASCII, rejects forbidden code points and
 * reparses a domain ending in a number as IPv4. Each helper appends to out. The
 * forbidden-code-point failures in append_domain come after the domain text has been appended, so
 * out may hold it on return.
 */
#include "url/host.hpp"

#include "url/idna.hpp"
#include "url/ip_address.hpp"
#include "url/percent_encoding.hpp"
#include "url/utf8.hpp"

namespace velmora::url {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse C0 controls, '%' and DEL. append_domain applies this to its output after
// decoding and IDNA, so a byte hidden behind a percent escape is still caught.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

tl::unexpected<ParseError> failure(const char* message) {
    return tl::unexpected(ParseError{message});
}

tl::expected<void, ParseError> append_ipv6_host(std::string& out, std::string_view input) {
    // input still has its opening bracket: "[::1]" passes "::1" to parse_ipv6.
    if (input.size() < 2 || input.back() != ']') {
        return failure("unclosed IPv6 address");
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
        return failure("invalid IPv6 address");
    }
    out.push_back('[');
    append_ipv6(out, *address);
    out.push_back(']');
    return {};
}

tl::expected<void, ParseError> append_opaque_host(std::string& out, std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return failure("forbidden code point in host");
        }
    }
    // An opaque host is kept as given apart from percent-encoding with the C0 control set.
    append_percent_encoded(out, input, EncodeSet::c0_control);
    return {};
}

// ASCII domains without a Punycode label only need lower-casing: ToASCII would
// return exactly that.
bool needs_idna(std::string_view domain) {
    // The label-start check is case-insensitive: "XN--a" and "a.xn--b" need IDNA, "axn--b" does
    // not.
    bool label_start = true;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80) {
            return true;
        }
        if (label_start && (c | 0x20) == 'x' && i + 3 < domain.size() &&
            (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
            return true;
        }
        label_start = c == '.';
    }
    return false;
}

void append_lower_ascii(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) {
        const char c = out[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    }
}

tl::expected<void, ParseError> append_domain(std::string& out, std::string_view input) {
    std::string decoded;
    std::string_view domain = input;
    // Decoding happens only when '%' is present, so most inputs are used without a copy.
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        if (!is_valid_utf8(decoded)) {
            decoded = to_valid_utf8(decoded);
        }
        domain = decoded;
    }
    const std::size_t start = out.size();
    if (!needs_idna(domain)) {
        append_lower_ascii(out, domain);
    } else {
        const auto ascii = domain_to_ascii(domain);
        if (!ascii) {
            return tl::unexpected(ascii.error());
        }
        out.append(*ascii);
    }
    // Only the newly appended text is checked, not whatever out held before.
    const std::string_view ascii_domain = std::string_view(out).substr(start);
    for (char c : ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return failure("forbidden code point in domain");
        }
    }
    // The domain text is cut off and replaced by the IPv4 serialisation. A domain that ends in a
    // number but is not a valid address is refused.
    if (ends_in_a_number(ascii_domain)) {
        const auto address = parse_ipv4(ascii_domain);
        if (!address) {
            return failure("invalid IPv4 address");
        }
        out.resize(start);
        append_ipv4(out, *address);
    }
    return {};
}

}  // namespace

tl::expected<void, ParseError> append_host(std::string& out, std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        return append_ipv6_host(out, input);
    }
    if (!special) {
        return append_opaque_host(out, input);
    }
    return append_domain(out, input);
}

}  // namespace velmora::url
