/*
 * Compiles a URL Pattern constructor string into one glob per URL component and matches parsed
 * URLs against those globs. parse_constructor_string splits the text with
 * split_constructor_string, fills absent components with "*", and clears a port equal to the
 * protocol's default port. It then compiles the protocol first, because whether that glob can
 * match a special scheme picks the hostname and pathname canonicalizers and the pathname's
 * slash-prefix rule. compile_component cuts each component at its wildcards, canonicalizes every
 * fixed run, and rebuilds the standard's pattern string alongside the match pieces. parse then
 * widens an empty search or hash, or an empty or "/" pathname, to a plain wildcard, and matches
 * tests each URL component against its glob.
 */
#include "url/pattern.hpp"

#include <optional>

#include "url/host.hpp"
#include "url/input.hpp"
#include "url/pattern_constructor.hpp"
#include "url/percent_encoding.hpp"
#include "url/scheme.hpp"
#include "url/utf8.hpp"

namespace velmora::url {
namespace {

using Component = UrlPattern::Component;
using Glob = UrlPattern::Glob;
using Canonicalizer = tl::expected<std::string, ParseError> (*)(std::string_view);

// Scheme names tried one by one against the compiled protocol glob by protocol_can_be_special.
constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// Wraps a message as the error alternative, so canonicalizers can return it straight from a
// tl::expected function.
tl::unexpected<ParseError> failure(std::string message) {
    return tl::unexpected(ParseError{std::move(message)});
}

// The enumerators run in the same order as globs_, ComponentStrings and the values array in
// matches, so the underlying value is the array index.
std::size_t slot(Component c) {
    return static_cast<std::size_t>(c);
}

// Canonicalizes a fixed protocol run by parsing it as the scheme of a full URL and returning the
// scheme the URL parser produced; a run that cannot be a scheme fails the whole pattern.
tl::expected<std::string, ParseError> canonical_protocol(std::string_view value) {
    const auto url = parse(std::string(value) + "://dummy.test");
    if (!url) {
        return failure("invalid protocol in pattern: " + std::string(value));
    }
    return std::string(url->scheme());
}

// Userinfo runs are only percent-encoded with the userinfo set, so this never fails.
tl::expected<std::string, ParseError> canonical_userinfo(std::string_view value) {
    std::string out;
    append_percent_encoded(out, value, EncodeSet::userinfo);
    return out;
}

// As the hostname setter: the host ends at the first delimiter.
tl::expected<std::string, ParseError> hostname_as_setter(std::string_view value, bool special) {
    const CleanInput clean(value);
    std::string_view host = clean.view();
    // Cuts the host at the first delimiter, with backslash also counting for special schemes; for
    // example "example.com/x" keeps "example.com".
    host = host.substr(0, host.find_first_of(special ? "/?#\\" : "/?#"));
    // An empty host, or one still holding ':', is rejected instead of being read as host plus
    // port.
    if (host.empty() || host.find(':') != std::string_view::npos) {
        return failure("invalid hostname in pattern: " + std::string(value));
    }
    std::string out;
    if (!append_host(out, host, special)) {
        return failure("invalid hostname in pattern: " + std::string(value));
    }
    return out;
}

tl::expected<std::string, ParseError> canonical_hostname(std::string_view value) {
    return hostname_as_setter(value, true);
}

// Hosts of other schemes stay opaque in URLs, so they do in patterns too.
tl::expected<std::string, ParseError> canonical_opaque_hostname(std::string_view value) {
    return hostname_as_setter(value, false);
}

// Accepts only hex digits, brackets and colons, and lowercases ASCII letters by setting bit 0x20,
// so "[::ABCD]" becomes "[::abcd]".
tl::expected<std::string, ParseError> canonical_ipv6_hostname(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (!is_ascii_hex_digit(c) && c != '[' && c != ']' && c != ':') {
            return failure("invalid IPv6 hostname in pattern: " + std::string(value));
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
    }
    return out;
}

// As the port state with a state override on an https URL: leading digits count.
tl::expected<std::string, ParseError> canonical_port(std::string_view value) {
    // Reads only leading decimal digits and stops at the first other character, so "8080abc" gives
    // "8080" and "0080" gives "80".
    const CleanInput clean(value);
    std::uint32_t port = 0;
    std::size_t digits = 0;
    for (char c : clean.view()) {
        if (c < '0' || c > '9') {
            break;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never grows past 655359 and cannot overflow the
        // 32-bit counter.
        if (port > 65535) {
            return failure("port out of range in pattern: " + std::string(value));
        }
        ++digits;
    }
    // No digits, or 443 as the default https port, both give the empty port string.
    if (digits == 0 || port == 443) {
        return std::string();
    }
    return std::to_string(port);
}

// Canonicalizes path text through the URL path setter of an https URL, so percent-encoding and
// dot-segment handling match real URLs.
tl::expected<std::string, ParseError> canonical_pathname(std::string_view value) {
    const bool leading_slash = !value.empty() && value.front() == '/';
    auto url = *parse("https://dummy.invalid/");
    // Text without a leading '/' gets the two-character prefix "/-", and the first two characters
    // of the resulting path are then dropped, so "foo" comes back as "foo".
    url.set_path(leading_slash ? std::string(value) : "/-" + std::string(value));
    // Dot segments can consume the "/-" stand-in as well.
    const std::string_view path = url.path();
    if (leading_slash) {
        return std::string(path);
    }
    // A resulting path shorter than two characters yields the empty string.
    return std::string(path.size() >= 2 ? path.substr(2) : std::string_view());
}

// Opaque paths stop at the first '?' or '#' and only C0 controls are encoded.
tl::expected<std::string, ParseError> canonical_opaque_pathname(std::string_view value) {
    const CleanInput clean(value);
    std::string out;
    append_percent_encoded(out, clean.view().substr(0, clean.view().find_first_of("?#")),
                           EncodeSet::c0_control);
    return out;
}

tl::expected<std::string, ParseError> canonical_search(std::string_view value) {
    const CleanInput clean(value);
    std::string out;
    append_percent_encoded(out, clean.view(), EncodeSet::query);
    return out;
}

tl::expected<std::string, ParseError> canonical_hash(std::string_view value) {
    const CleanInput clean(value);
    std::string out;
    append_percent_encoded(out, clean.view(), EncodeSet::fragment);
    return out;
}

// Backslash-escapes pattern syntax characters in canonical text, so the generated pattern string
// reads it back as fixed text; "a+b" becomes "a\+b".
void append_escaped_pattern_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

// Only picks the error message for ':', by testing whether a name could start there: any non-ASCII
// byte, '$', '_' or an ASCII letter, with `| 0x20` folding uppercase to lowercase.
bool is_name_start(std::string_view rest) {
    if (rest.empty()) {
        return false;
    }
    const auto c = static_cast<unsigned char>(rest[0]);
    return c >= 0x80 || c == '$' || c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Builds one component from its pattern string. `slash_prefix` is the pathname's
// "/" prefix code point: an unescaped "/" right before "*" belongs to the wildcard.
tl::expected<Glob, ParseError> compile_component(std::string_view pattern, Canonicalizer canonical,
                                                 bool slash_prefix) {
    // Part records what was last written to the pattern string. pending gathers raw fixed text
    // until a wildcard or the end, and flush_fixed canonicalizes it into both pattern_string
    // (escaped) and piece (unescaped). piece holds the fixed text between two wildcards and is
    // pushed at each wildcard and once at the end, which keeps pieces one longer than the wildcard
    // count.
    enum class Part : std::uint8_t { none, fixed, wildcard };
    Glob glob;
    std::string pending;
    // True only when the last pending character was an unescaped '/', so "\/" never acts as the
    // wildcard's prefix.
    bool pending_ends_in_plain_slash = false;
    std::string piece;
    Part last_part = Part::none;
    // Set when the last canonical fixed text ended in '/', including a slash that came from an
    // escape.
    bool last_fixed_ends_in_slash = false;
    const auto flush_fixed = [&]() -> tl::expected<void, ParseError> {
        if (pending.empty()) {
            return {};
        }
        auto encoded = canonical(pending);
        if (!encoded) {
            return tl::unexpected(encoded.error());
        }
        append_escaped_pattern_text(glob.pattern_string, *encoded);
        piece += *encoded;
        pending.clear();
        last_part = Part::fixed;
        last_fixed_ends_in_slash = !encoded->empty() && encoded->back() == '/';
        return {};
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            // A wildcard followed directly by a modifier character is rejected.
            const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
            if (next == '*' || next == '?' || next == '+') {
                return failure("modifiers are not supported in URL patterns");
            }
            const bool prefixed = slash_prefix && pending_ends_in_plain_slash;
            if (prefixed) {
                pending.pop_back();
            }
            if (auto flushed = flush_fixed(); !flushed) {
                return tl::unexpected(flushed.error());
            }
            const bool group =
                slash_prefix && !prefixed && last_part == Part::fixed && last_fixed_ends_in_slash;
            // A wildcard right after another wildcard, with no fixed text or prefix between them,
            // is written "(.*)" instead of "*".
            const bool plain_star = last_part != Part::wildcard || group || prefixed;
            glob.pattern_string += group ? "{" : "";
            glob.pattern_string += prefixed ? "/" : "";
            glob.pattern_string += plain_star ? "*" : "(.*)";
            glob.pattern_string += group ? "}" : "";
            piece += prefixed ? "/" : "";
            glob.pieces.push_back(std::move(piece));
            piece.clear();
            last_part = Part::wildcard;
            pending_ends_in_plain_slash = false;
            continue;
        }
        switch (c) {
            // The escaped character goes into pending literally, and the slash flag is cleared, so
            // an escaped '/' cannot become a wildcard prefix.
            case '\\':
                if (i + 1 == pattern.size()) {
                    return failure("pattern ends in a lone backslash");
                }
                pending.push_back(pattern[++i]);
                pending_ends_in_plain_slash = false;
                continue;
            case '+':
            case '?':
                return failure("modifiers are not supported in URL patterns");
            case '{':
            case '}':
                return failure("groups are not supported in URL patterns");
            case '(':
                return failure("regexp groups are not supported in URL patterns");
            // Both branches fail; the name check only chooses between the two messages.
            case ':':
                return failure(is_name_start(pattern.substr(i + 1))
                                   ? "named groups are not supported in URL patterns"
                                   : "a ':' in a URL pattern component must be escaped");
            default:
                pending.push_back(c);
                pending_ends_in_plain_slash = c == '/';
        }
    }
    if (auto flushed = flush_fixed(); !flushed) {
        return tl::unexpected(flushed.error());
    }
    // The text after the last wildcard, possibly empty, is the final piece.
    glob.pieces.push_back(std::move(piece));
    return glob;
}

// Treats the hostname as IPv6 when it begins with '[' or with "{[" or "\["; text shorter than two
// characters never is.
bool is_ipv6_hostname_pattern(std::string_view pattern) {
    if (pattern.size() < 2) {
        return false;
    }
    return pattern[0] == '[' || ((pattern[0] == '{' || pattern[0] == '\\') && pattern[1] == '[');
}

// Tests the glob against each special scheme name, so "*" and "http*" both count as special.
bool protocol_can_be_special(const Glob& protocol) {
    for (std::string_view scheme : kSpecialSchemes) {
        if (protocol.matches(scheme)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// With one piece there is no wildcard, so the value must equal it exactly. Otherwise the value
// must start with the first piece and end with the last one, and each middle piece is searched for
// in order between them.
bool UrlPattern::Glob::matches(std::string_view value) const {
    const std::string& first = pieces.front();
    if (pieces.size() == 1) {
        return value == first;
    }
    const std::string& last = pieces.back();
    // The size test stops the first and last pieces from overlapping; pieces "ab" and "b" reject
    // "ab" even though it both starts and ends correctly.
    if (value.size() < first.size() + last.size() || !value.starts_with(first) ||
        !value.ends_with(last)) {
        return false;
    }
    // Leftmost placement of each middle piece leaves the most room for the rest.
    std::size_t position = first.size();
    const std::size_t limit = value.size() - last.size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        // Searching only before limit keeps middle pieces out of the suffix; pieces "a", "b", "c"
        // against "axbyc" find "b" at 2 inside "axby".
        const std::size_t found = value.substr(0, limit).find(pieces[i], position);
        if (found == std::string_view::npos) {
            return false;
        }
        position = found + pieces[i].size();
    }
    return true;
}

tl::expected<UrlPattern, ParseError> UrlPattern::parse_constructor_string(std::string_view text) {
    // The tokenizer needs valid UTF-8, so the text is made valid first.
    const std::string valid = to_valid_utf8(text);
    // The specialness callback compiles the protocol on its own; a protocol that fails to compile
    // counts as not special.
    ComponentStrings strings = split_constructor_string(valid, [](std::string_view protocol) {
        const auto glob = compile_component(protocol, canonical_protocol, false);
        return glob && protocol_can_be_special(*glob);
    });
    // A pattern without a protocol is rejected even though the splitter accepts relative forms.
    if (!strings[slot(Component::protocol)]) {
        return failure("a URL pattern needs a protocol");
    }
    for (auto& component : strings) {
        if (!component) {
            component = "*";
        }
    }
    const std::string& protocol_text = *strings[slot(Component::protocol)];
    std::string& port_text = *strings[slot(Component::port)];
    if (const auto port = default_port(classify_scheme(protocol_text));
        port && port_text == std::to_string(*port)) {
        port_text.clear();
    }

    std::array<Glob, kComponentCount> globs;
    // Compiles one component from its text and stores the glob in that component's slot.
    const auto compile = [&](Component c, Canonicalizer canonical,
                             bool slash_prefix) -> tl::expected<void, ParseError> {
        auto glob = compile_component(*strings[slot(c)], canonical, slash_prefix);
        if (!glob) {
            return tl::unexpected(glob.error());
        }
        globs[slot(c)] = std::move(*glob);
        return {};
    };
    const std::string& hostname = *strings[slot(Component::hostname)];
    tl::expected<void, ParseError> compiled =
        compile(Component::protocol, canonical_protocol, false);
    const bool special = compiled && protocol_can_be_special(globs[slot(Component::protocol)]);
    // The hostname canonicalizer is chosen first by IPv6 shape, then by whether the protocol can
    // be special.
    const std::pair<Component, Canonicalizer> steps[] = {
        {Component::username, canonical_userinfo},
        {Component::password, canonical_userinfo},
        {Component::hostname, is_ipv6_hostname_pattern(hostname) ? canonical_ipv6_hostname
                              : special                          ? canonical_hostname
                                                                 : canonical_opaque_hostname},
        {Component::port, canonical_port},
        {Component::pathname, special ? canonical_pathname : canonical_opaque_pathname},
        {Component::search, canonical_search},
        {Component::hash, canonical_hash},
    };
    for (const auto& step : steps) {
        if (!compiled) {
            break;
        }
        // Only a special protocol's pathname treats "/" before "*" as the wildcard prefix.
        compiled = compile(step.first, step.second, special && step.first == Component::pathname);
    }
    if (!compiled) {
        return tl::unexpected(compiled.error());
    }
    return UrlPattern(std::move(globs));
}

tl::expected<UrlPattern, ParseError> UrlPattern::parse(std::string_view pattern_text) {
    auto pattern = parse_constructor_string(pattern_text);
    if (!pattern) {
        return pattern;
    }
    const auto widen = [&](Component c, std::initializer_list<std::string_view> narrow) {
        Glob& glob = pattern->globs_[slot(c)];
        for (std::string_view text : narrow) {
            if (glob.pattern_string == text) {
                glob = Glob{{"", ""}, "*"};
            }
        }
    };
    widen(Component::pathname, {"", "/"});
    widen(Component::search, {""});
    widen(Component::hash, {""});
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    // An absent port compares as "", which matches a port pattern cleared for being the default.
    const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    // Absent host, query and fragment compare as empty strings, so an absent query and an empty
    // one match the same patterns.
    const std::string_view values[kComponentCount] = {
        url.scheme(), url.username(), url.password(),           url.host().value_or(""),
        port,         url.path(),     url.query().value_or(""), url.fragment().value_or(""),
    };
    for (std::size_t i = 0; i < kComponentCount; ++i) {
        if (!globs_[i].matches(values[i])) {
            return false;
        }
    }
    return true;
}

const std::string& UrlPattern::pattern_string(Component component) const {
    return globs_[slot(component)].pattern_string;
}

}  // namespace velmora::url
