#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "wpt_data.hpp"

namespace velmora::url {
namespace {

using nlohmann::json;
using testing::load_wpt;

std::string search_of(const Url& url) {
    const auto query = url.query();
    return query && !query->empty() ? "?" + std::string(*query) : "";
}

std::string hash_of(const Url& url) {
    const auto fragment = url.fragment();
    return fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
}

std::string port_of(const Url& url) {
    return url.port() ? std::to_string(*url.port()) : "";
}

std::string hostname_of(const Url& url) {
    return std::string(url.host().value_or(""));
}

std::string host_of(const Url& url) {
    return url.port() ? hostname_of(url) + ":" + port_of(url) : hostname_of(url);
}

// Checks every component a case lists, the way the URL API getters expose them.
void expect_components(const Url& url, const json& expected, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(url.href(), expected.at("href").get<std::string>());
    const auto check = [&](const char* key, const std::string& actual) {
        if (expected.contains(key)) {
            EXPECT_EQ(actual, expected.at(key).get<std::string>()) << key;
        }
    };
    check("protocol", std::string(url.scheme()) + ":");
    check("username", std::string(url.username()));
    check("password", std::string(url.password()));
    check("host", host_of(url));
    check("hostname", hostname_of(url));
    check("port", port_of(url));
    check("pathname", std::string(url.path()));
    check("search", search_of(url));
    check("hash", hash_of(url));
    check("origin", url.origin());
}

TEST(UrlWpt, UrlTestData) {
    const json cases = load_wpt("url/resources/urltestdata.json");
    int checked = 0;
    for (const json& c : cases) {
        if (!c.is_object()) {
            continue;
        }
        const std::string input = c.at("input").get<std::string>();
        std::optional<Url> base;
        if (c.contains("base") && !c.at("base").is_null()) {
            auto parsed_base = parse(c.at("base").get<std::string>());
            ASSERT_TRUE(parsed_base) << "base of " << input;
            base = *parsed_base;
        }
        const auto result = parse(input, base ? &*base : nullptr);
        const std::string context = "input: " + input + " base: " + c.at("base").dump();
        if (c.value("failure", false)) {
            EXPECT_FALSE(result) << context << " parsed as " << result->href();
        } else if (!result) {
            ADD_FAILURE() << context << " failed: " << result.error().message;
        } else {
            expect_components(*result, c, context);
            // The serialisation must parse back to itself.
            const auto reparsed = parse(result->href());
            ASSERT_TRUE(reparsed) << context;
            EXPECT_EQ(reparsed->href(), result->href()) << context;
        }
        ++checked;
    }
    EXPECT_GT(checked, 800);
}

TEST(UrlWpt, PathnameSetter) {
    const json cases = load_wpt("url/resources/setters_tests.json").at("pathname");
    for (const json& c : cases) {
        auto url = parse(c.at("href").get<std::string>());
        ASSERT_TRUE(url) << c.at("href");
        url->set_path(c.at("new_value").get<std::string>());
        const json& expected = c.at("expected");
        const std::string context =
            c.at("href").get<std::string>() + " <- " + c.at("new_value").dump();
        EXPECT_EQ(url->href(), expected.at("href").get<std::string>()) << context;
        if (expected.contains("pathname")) {
            EXPECT_EQ(url->path(), expected.at("pathname").get<std::string>()) << context;
        }
        const auto reparsed = parse(url->href());
        ASSERT_TRUE(reparsed) << context;
        EXPECT_EQ(reparsed->path(), url->path()) << context;
    }
}

// Domain cases our ICU (72) decides differently from the data, with the reason.
struct KnownIdnaDifference {
    std::string_view input;
    std::string_view reason;
};
constexpr KnownIdnaDifference kKnownIdnaDifferences[] = {
    {"1.\u064A",
     "ICU applies the Bidi rule's first-character condition to the all-digit label \"1\"; the "
     "data follows a later UTS #46 reading (whatwg-url 14.2.0 fails it too)"},
};

bool is_known_idna_difference(const std::string& input) {
    for (const auto& known : kKnownIdnaDifferences) {
        if (input == known.input) {
            std::printf("known difference, not checked: %s (%s)\n", input.c_str(),
                        std::string(known.reason).c_str());
            return true;
        }
    }
    return false;
}

// The host parser, checked through "https://" + input + "/x".
TEST(UrlWpt, ToAscii) {
    const json cases = load_wpt("url/resources/toascii.json");
    int checked = 0;
    for (const json& c : cases) {
        if (!c.is_object()) {
            continue;
        }
        const std::string input = c.at("input").get<std::string>();
        if (is_known_idna_difference(input)) {
            continue;
        }
        ++checked;
        const auto url = parse("https://" + input + "/x");
        if (c.at("output").is_null()) {
            EXPECT_FALSE(url) << input << " gave " << url->href();
        } else if (!url) {
            ADD_FAILURE() << input << " failed: " << url.error().message;
        } else {
            EXPECT_EQ(url->host(), c.at("output").get<std::string>()) << input;
            EXPECT_EQ(url->path(), "/x") << input;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace velmora::url
