// Parses arbitrary bytes as a URL (alone and against a few bases), then checks that
// the serialisation parses back to itself and agrees with the components.
#include <cstdint>
#include <string>
#include <string_view>

#include "property.hpp"
#include "url/form_urlencoded.hpp"
#include "url/idna.hpp"
#include "url/pattern.hpp"
#include "url/url.hpp"

namespace {

using velmora::fuzz::require;
using velmora::url::Url;

// The selector is taken modulo 8: values 0 to 4 pick one of the five bases and 5 to 7 give no
// base, so byte 13 parses the input on its own. The bases are parsed once, on the first call.
const Url* base_for(std::uint8_t selector) {
    static const Url bases[] = {
        *velmora::url::parse("https://user:pw@app.velmora.io:8443/a/b/c?q=1#f"),
        *velmora::url::parse("file:///C:/dir/file?x"),
        *velmora::url::parse("velmora-desktop://auth/callback?code=1"),
        *velmora::url::parse("sc:/a/b"),
        *velmora::url::parse("mailto:someone@example.com"),
    };
    const std::size_t index = selector % 8;
    return index < std::size(bases) ? &bases[index] : nullptr;
}

// Rebuilds the href from its parts: credentials only when either is non-empty, the password only
// when non-empty, and the port only when set. With no host, a path starting "//" gets "/." in
// front, so scheme "sc" and path "//x" give "sc:/.//x" rather than text that would parse with host
// x.
std::string serialise_from_components(const Url& url) {
    std::string out(url.scheme());
    out += ':';
    if (const auto host = url.host()) {
        out += "//";
        if (!url.username().empty() || !url.password().empty()) {
            out += url.username();
            if (!url.password().empty()) {
                out += ':';
                out += url.password();
            }
            out += '@';
        }
        out += *host;
        if (url.port()) {
            out += ':' + std::to_string(*url.port());
        }
    } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
        out += "/.";
    }
    out += url.path();
    if (const auto query = url.query()) {
        out += '?';
        out += *query;
    }
    if (const auto fragment = url.fragment()) {
        out += '#';
        out += *fragment;
    }
    return out;
}

void check_round_trip(const Url& url) {
    const auto again = velmora::url::parse(url.href());
    require(again.has_value(), "the serialisation parses");
    require(again->href() == url.href(), "the serialisation parses back to itself");
    require(serialise_from_components(url) == url.href(),
            "the serialisation agrees with the components");
}

void check_url(const Url& url) {
    check_round_trip(url);
    const std::string origin = url.origin();
    const std::string_view scheme = url.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        std::string expected = std::string(scheme) + "://" + std::string(*url.host());
        if (url.port()) {
            expected += ':' + std::to_string(*url.port());
        }
        require(origin == expected, "a tuple origin is scheme, host and port");
    } else if (scheme != "blob") {
        require(origin == "null", "other origins are opaque");
    }
    if (url.is_special()) {
        require(url.host().has_value() && url.path().starts_with('/'),
                "a special URL has a host and an absolute path");
    }
    if (url.has_opaque_path()) {
        require(!url.host().has_value(), "an opaque path has no host");
    }
    // Decoding the query as form pairs, re-encoding them and decoding again must give the same
    // pairs.
    if (const auto query = url.query()) {
        const auto pairs = velmora::url::parse_form_urlencoded(*query);
        const auto serialised = velmora::url::serialize_form_urlencoded(pairs);
        require(velmora::url::parse_form_urlencoded(serialised) == pairs,
                "form pairs survive their serialisation");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the base through its low three bits and, through the bit worth 8, the
    // flag given to domain_to_ascii, so the two choices vary apart.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto url = velmora::url::parse(input, base_for(data[0]));
    if (url) {
        check_url(*url);
        // The setters are given the raw input, and their changes pile up on one copy: path, then
        // query, then fragment, then appended pairs, with each step checked for a round trip.
        Url changed = *url;
        changed.set_path(input);
        check_round_trip(changed);
        changed.set_query(input);
        check_round_trip(changed);
        changed.set_fragment(input);
        check_round_trip(changed);
        changed.append_query_pairs(velmora::url::parse_form_urlencoded(input));
        check_round_trip(changed);
    }
    (void)velmora::url::domain_to_ascii(input, (data[0] & 8) != 0);
    // A pattern is matched only when both the pattern and the URL parsed, and the match result is
    // discarded.
    if (const auto pattern = velmora::url::UrlPattern::parse(input); pattern && url) {
        (void)pattern->matches(*url);
    }
    return 0;
}
