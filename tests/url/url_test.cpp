#include "url/url.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "url/form_urlencoded.hpp"
#include "url/idna.hpp"

namespace velmora::url {
namespace {

Url must_parse(std::string_view text, const Url* base = nullptr) {
    auto url = parse(text, base);
    EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
    return url ? *url : *parse("invalid:");
}

TEST(Url, OriginOfTheAppPages) {
    struct Case {
        std::string_view input;
        std::string_view origin;
    };
    const Case cases[] = {
        {"https://app.velmora.io/en-us/orgs/123/dictation?tab=history#top",
         "https://app.velmora.io"},
        {"HTTPS://user:pw@APP.velmora.io:443/x", "https://app.velmora.io"},
        {"https://app.velmora.io:8443/", "https://app.velmora.io:8443"},
        {"https://app.velmora.io.evil.example/", "https://app.velmora.io.evil.example"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"blob:https://app.velmora.io/uuid", "https://app.velmora.io"},
        {"blob:velmora-desktop://auth/x", "null"},
        {"file:///etc/passwd", "null"},
        {"velmora-desktop://auth/callback", "null"},
        {"about:blank", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(must_parse(c.input).origin(), c.origin) << c.input;
    }
}

TEST(Url, ComponentsAsStored) {
    const Url url = must_parse(
        "https://us%20er:p%40ss@app.velmora.io:8443/a%2Fb/c d/%2e%2E/é?q=1 2&x#frag ment");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "p%40ss");
    EXPECT_EQ(url.host(), "app.velmora.io");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.path(), "/a%2Fb/%C3%A9");
    EXPECT_EQ(url.query(), "q=1%202&x");
    EXPECT_EQ(url.fragment(), "frag%20ment");
    EXPECT_FALSE(url.has_opaque_path());

    const Url bare = must_parse("https://app.velmora.io");
    EXPECT_EQ(bare.username(), "");
    EXPECT_EQ(bare.password(), "");
    EXPECT_EQ(bare.port(), std::nullopt);
    EXPECT_EQ(bare.path(), "/");
    EXPECT_EQ(bare.query(), std::nullopt);
    EXPECT_EQ(bare.fragment(), std::nullopt);
    EXPECT_EQ(must_parse("https://h/?#").query(), "");
    EXPECT_EQ(must_parse("https://h/?#").fragment(), "");
}

TEST(Url, HostKinds) {
    EXPECT_EQ(must_parse("mailto:someone@example.com").host(), std::nullopt);
    EXPECT_TRUE(must_parse("mailto:someone@example.com").has_opaque_path());
    EXPECT_EQ(must_parse("javascript:alert(1)").path(), "alert(1)");
    EXPECT_EQ(must_parse("file:///tmp/x").host(), "");
    EXPECT_EQ(must_parse("sc://").host(), "");
    EXPECT_EQ(must_parse("sc:/x").host(), std::nullopt);
    EXPECT_EQ(must_parse("http://0x7f.1/").host(), "127.0.0.1");
    EXPECT_EQ(must_parse("http://[0:0::1:0:0:1]/").host(), "[::1:0:0:1]");
    EXPECT_EQ(must_parse("https://bücher.example/straße").href(),
              "https://xn--bcher-kva.example/stra%C3%9Fe");
}

TEST(Url, DeepLinkWithHost) {
    const Url url = must_parse("velmora-desktop://auth/callback?code=a%2Bb+c&state=xyz");
    EXPECT_EQ(url.scheme(), "velmora-desktop");
    EXPECT_EQ(url.host(), "auth");
    EXPECT_EQ(url.path(), "/callback");
    const QueryPairs expected = {{"code", "a+b c"}, {"state", "xyz"}};
    EXPECT_EQ(parse_form_urlencoded(*url.query()), expected);
}

TEST(Url, RelativeInputs) {
    const Url base = must_parse("https://app.velmora.io/en-us/orgs/1?x#y");
    struct Case {
        std::string_view input;
        std::string_view href;
    };
    const Case cases[] = {
        {"", "https://app.velmora.io/en-us/orgs/1?x"},
        {"#z", "https://app.velmora.io/en-us/orgs/1?x#z"},
        {"?q", "https://app.velmora.io/en-us/orgs/1?q"},
        {"2", "https://app.velmora.io/en-us/orgs/2"},
        {"../../de/", "https://app.velmora.io/de/"},
        {"/signin", "https://app.velmora.io/signin"},
        {"\\\\other.example\\p", "https://other.example/p"},
        {"//other.example", "https://other.example/"},
        {"http:x", "http://x/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
    }
    EXPECT_FALSE(parse("x", nullptr));
    const Url opaque = must_parse("mailto:a@b");
    EXPECT_FALSE(parse("x", &opaque));
    EXPECT_EQ(must_parse("#f", &opaque).href(), "mailto:a@b#f");
}

TEST(Url, FailuresAreValues) {
    for (std::string_view input :
         {"", "https://", "https://exa mple.com/", "https://a:99999/", "http://1.2.3.4.5/",
          "http://[::1/", "https://x@/", "https://\xFF.com/", "http://%25/", "sc://a b/"}) {
        const auto url = parse(input);
        EXPECT_FALSE(url) << input;
        if (!url) {
            EXPECT_FALSE(url.error().message.empty());
        }
    }
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(must_parse("https://h/\xFF\xC3?\xE2\x82#\xF0").href(),
              "https://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_EQ(must_parse("sc:\xED\xA0\x80").path(), "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

TEST(Url, SetPathReplacesOnlyThePath) {
    Url url = must_parse("https://app.velmora.io/old/path?keep=1#frag");
    url.set_path("/en-us/signin");
    EXPECT_EQ(url.href(), "https://app.velmora.io/en-us/signin?keep=1#frag");
    url.set_path("a b/../c?d#e");
    EXPECT_EQ(url.href(), "https://app.velmora.io/c%3Fd%23e?keep=1#frag");
    EXPECT_EQ(url.query(), "keep=1");
    EXPECT_EQ(url.fragment(), "frag");

    Url opaque = must_parse("mailto:a@b");
    opaque.set_path("/x");
    EXPECT_EQ(opaque.href(), "mailto:a@b");
}

TEST(Url, AppendQueryPairsBuildsSignInUrls) {
    Url url = must_parse("https://app.velmora.io/x#f");
    url.set_path("/en-us/signin");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"redirect_uri", "velmora-desktop://auth/callback"}, {"state", "a b"}};
    url.append_query_pairs(pairs);
    EXPECT_EQ(url.href(),
              "https://app.velmora.io/en-us/signin"
              "?redirect_uri=velmora-desktop%3A%2F%2Fauth%2Fcallback&state=a+b#f");

    Url with_query = must_parse("https://h/?a=%20b&c");
    const std::vector<std::pair<std::string, std::string>> more = {{"d", "é"}};
    with_query.append_query_pairs(more);
    EXPECT_EQ(with_query.href(), "https://h/?a=+b&c=&d=%C3%A9");
    EXPECT_EQ(must_parse(with_query.href()), with_query);
}

TEST(Url, SetQueryAndFragment) {
    Url url = must_parse("https://h/p?old#frag");
    url.set_query("a b'#");
    EXPECT_EQ(url.href(), "https://h/p?a%20b%27%23#frag");
    url.set_query(std::nullopt);
    EXPECT_EQ(url.href(), "https://h/p#frag");
    EXPECT_EQ(url.query(), std::nullopt);
    url.set_query("");
    EXPECT_EQ(url.href(), "https://h/p?#frag");
    url.set_fragment("x`y");
    EXPECT_EQ(url.href(), "https://h/p?#x%60y");
    url.set_fragment(std::nullopt);
    EXPECT_EQ(url.href(), "https://h/p?");
    EXPECT_EQ(url.fragment(), std::nullopt);

    Url non_special = must_parse("sc://h/p");
    non_special.set_query("'");
    EXPECT_EQ(non_special.href(), "sc://h/p?'");
}

TEST(DomainToAscii, StrictAndLenient) {
    EXPECT_EQ(domain_to_ascii("Bücher.Example").value_or("?"), "xn--bcher-kva.example");
    EXPECT_EQ(domain_to_ascii("a_b.example").value_or("?"), "a_b.example");
    EXPECT_FALSE(domain_to_ascii("a_b.example", true));
    EXPECT_EQ(domain_to_ascii("-x.example").value_or("?"), "-x.example");
    EXPECT_FALSE(domain_to_ascii("xn--a.example"));
    EXPECT_FALSE(domain_to_ascii("\xE2\x80\x8D.example"));
    EXPECT_FALSE(domain_to_ascii(std::string(300, 'a') + ".example", true));
    EXPECT_TRUE(domain_to_ascii(std::string(300, 'a') + ".example"));
}

}  // namespace
}  // namespace velmora::url
