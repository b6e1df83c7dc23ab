#include "url/pattern.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "wpt_data.hpp"

namespace velmora::url {
namespace {

using nlohmann::json;
using Component = UrlPattern::Component;

constexpr std::pair<const char*, Component> kComponents[] = {
    {"protocol", Component::protocol}, {"username", Component::username},
    {"password", Component::password}, {"hostname", Component::hostname},
    {"port", Component::port},         {"pathname", Component::pathname},
    {"search", Component::search},     {"hash", Component::hash},
};

// Which syntax outside the supported subset a standard pattern string uses, if any.
const char* unsupported_syntax(const std::string& pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == ':') {
            return "uses named groups";
        } else if (c == '(') {
            return "uses regexp groups";
        } else if (c == '{' || c == '}') {
            return "uses {} groups";
        } else if (c == '?' || c == '+' ||
                   (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*')) {
            return "uses modifiers";
        }
    }
    return nullptr;
}

const char* skip_reason(const json& c) {
    const json& pattern = c.at("pattern");
    if (pattern.empty() || !pattern.at(0).is_string()) {
        return "pattern is a dictionary";
    }
    if (pattern.size() > 1) {
        return "has a base URL or options argument";
    }
    // Groups can vanish from the generated strings, so look at the text too.
    const std::string text = pattern.at(0).get<std::string>();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '{' || text[i] == '}') {
            return "uses {} groups";
        } else if (text[i] == '(') {
            return "uses regexp groups";
        }
    }
    if (c.at("expected_obj").is_object()) {
        for (const auto& [key, value] : c.at("expected_obj").items()) {
            if (const char* reason = unsupported_syntax(value.get<std::string>())) {
                return reason;
            }
        }
    }
    return nullptr;
}

void check_pattern_strings(const UrlPattern& pattern, const json& c, const std::string& text) {
    const json& expected = c.at("expected_obj");
    const json empty = c.value("exactly_empty_components", json::array());
    for (const auto& [name, component] : kComponents) {
        std::string want = "*";
        if (expected.contains(name)) {
            want = expected.at(name).get<std::string>();
        } else if (std::find(empty.begin(), empty.end(), name) != empty.end()) {
            want = "";
        }
        EXPECT_EQ(pattern.pattern_string(component), want) << text << " " << name;
    }
}

TEST(UrlPatternWpt, ConstructorStringsWithinTheSubset) {
    const json cases = testing::load_wpt("urlpattern/resources/urlpatterntestdata.json");
    std::map<std::string, int> skipped;
    int checked = 0;
    for (const json& c : cases) {
        if (const char* reason = skip_reason(c)) {
            ++skipped[reason];
            continue;
        }
        const std::string text = c.at("pattern").at(0).get<std::string>();
        const auto pattern = UrlPattern::parse_constructor_string(text);
        ++checked;
        if (c.at("expected_obj") == "error") {
            EXPECT_FALSE(pattern) << text;
            continue;
        }
        if (!pattern) {
            ADD_FAILURE() << text << ": " << pattern.error().message;
            continue;
        }
        check_pattern_strings(*pattern, c, text);
        if (!c.contains("expected_match")) {
            continue;
        }
        const json& inputs = c.at("inputs");
        if (!inputs.at(0).is_string()) {
            ++skipped["input to match is a dictionary"];
            continue;
        }
        std::optional<Url> base;
        if (inputs.size() > 1) {
            base = *parse(inputs.at(1).get<std::string>());
        }
        const auto url = parse(inputs.at(0).get<std::string>(), base ? &*base : nullptr);
        const bool matched = url && pattern->matches(*url);
        EXPECT_EQ(matched, !c.at("expected_match").is_null()) << text << " vs " << inputs.dump();
    }
    for (const auto& [reason, count] : skipped) {
        std::printf("skipped %d cases: %s\n", count, reason.c_str());
    }
    std::printf("checked %d cases\n", checked);
    EXPECT_GT(checked, 10);
}

TEST(UrlPattern, PermissionTableTexts) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/en-us/signin", true},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/en-us/signin?next=/x#top",
         true},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/en-us/signin/", false},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/EN-US/signin", false},
        {"https://app.velmora.io/en-us/signin", "http://app.velmora.io/en-us/signin", false},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io:8443/en-us/signin", false},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io:443/en-us/signin", true},
        {"https://app.velmora.io/en-us/signin", "https://evil@app.velmora.io/en-us/signin", true},
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io.evil/en-us/signin", false},
        {"https://app.velmora.io/en-us/orgs/*", "https://app.velmora.io/en-us/orgs/", true},
        {"https://app.velmora.io/en-us/orgs/*", "https://app.velmora.io/en-us/orgs/1/a/b", true},
        {"https://app.velmora.io/en-us/orgs/*", "https://app.velmora.io/en-us/orgs", false},
        {"https://app.velmora.io/en-us/orgs/*", "https://app.velmora.io/en-us/orgsx/1", false},
        {"https://app.velmora.io/en-us/dashboard*", "https://app.velmora.io/en-us/dashboard", true},
        {"https://app.velmora.io/en-us/dashboard*", "https://app.velmora.io/en-us/dashboards/x",
         true},
        {"https://app.velmora.io/en-us/dashboard*", "https://app.velmora.io/en-us/dash", false},
        {"https://app.velmora.io", "https://app.velmora.io/any/path?q#h", true},
        {"https://app.velmora.io/", "https://app.velmora.io/any/path", true},
        {"https://app.velmora.io/x?", "https://app.velmora.io/x?q=1", true},
        {"https://app.velmora.io/x?q=1", "https://app.velmora.io/x?q=2", false},
        {"https://app.velmora.io/x#", "https://app.velmora.io/x#frag", true},
        {"https://*.velmora.io/*", "https://docs.velmora.io/a", true},
        {"https://*.velmora.io/*", "https://velmora.io/a", false},
        {"https://app.velmora.io/a b/*", "https://app.velmora.io/a%20b/c", true},
        {"https://BÜCHER.example/Straße", "https://xn--bcher-kva.example/Stra%C3%9Fe", true},
        {"velmora-desktop://auth/callback", "velmora-desktop://auth/callback?code=1", true},
        {"velmora-desktop://auth/callback", "velmora-desktop://auth/callbacks", false},
        {"velmora-desktop://Auth/callback", "velmora-desktop://Auth/callback", true},
        {"velmora-desktop://Auth/callback", "velmora-desktop://auth/callback", false},
    };
    for (const auto& c : cases) {
        const auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        const auto url = parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
    }
}

TEST(UrlPattern, RejectsTextOutsideTheSubset) {
    for (const char* text : {"", "/en-us/signin", "app.velmora.io/x", "https://app.velmora.io/:id",
                             "https://app.velmora.io/(\\d+)", "https://app.velmora.io/{a}?",
                             "https://app.velmora.io/x/*?", "https://app.velmora.io/**",
                             "https://app.velmora.io/x+", "https://bad host/", "https://[::1/x",
                             "https://app.velmora.io:99999/", "ht tps://app.velmora.io/"}) {
        EXPECT_FALSE(UrlPattern::parse(text)) << text;
    }
}

TEST(UrlPattern, DotSegmentsAfterAWildcard) {
    const auto pattern = UrlPattern::parse("https://h/*./..");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->pattern_string(Component::pathname), "/*");
    EXPECT_TRUE(pattern->matches(*parse("https://h/a/b")));
}

TEST(UrlPattern, UnnamedComponentsFollowTheStandard) {
    const auto pattern = UrlPattern::parse_constructor_string("https://app.velmora.io/x");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->pattern_string(Component::username), "*");
    EXPECT_EQ(pattern->pattern_string(Component::password), "*");
    EXPECT_EQ(pattern->pattern_string(Component::port), "");
    EXPECT_EQ(pattern->pattern_string(Component::search), "*");
    EXPECT_EQ(pattern->pattern_string(Component::hash), "*");
    const auto with_port = UrlPattern::parse_constructor_string("https://h:443/x?#");
    ASSERT_TRUE(with_port);
    EXPECT_EQ(with_port->pattern_string(Component::port), "");
    EXPECT_EQ(with_port->pattern_string(Component::search), "");
    EXPECT_EQ(with_port->pattern_string(Component::hash), "");
}

}  // namespace
}  // namespace velmora::url
