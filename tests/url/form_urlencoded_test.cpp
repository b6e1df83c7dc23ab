#include "url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include "wpt_data.hpp"

namespace velmora::url {
namespace {

TEST(FormUrlencoded, WptParserData) {
    const auto cases = testing::load_wpt("url/resources/urlencoded-parser-data.json");
    for (const auto& c : cases) {
        QueryPairs expected;
        for (const auto& pair : c.at("output")) {
            expected.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        }
        EXPECT_EQ(parse_form_urlencoded(c.at("input").get<std::string>()), expected)
            << c.at("input");
    }
}

TEST(FormUrlencoded, SerialisesWithTheFormSet) {
    struct Case {
        QueryPairs pairs;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"", ""}}, "="},
        {{{"a b", "c+d"}}, "a+b=c%2Bd"},
        {{{"redirect", "velmora-desktop://auth/callback?x=1&y=2"}},
         "redirect=velmora-desktop%3A%2F%2Fauth%2Fcallback%3Fx%3D1%26y%3D2"},
        {{{"keep", "*-._azAZ09"}, {"encode", "~!'()%#"}},
         "keep=*-._azAZ09&encode=%7E%21%27%28%29%25%23"},
        {{{"straße", "日本"}}, "stra%C3%9Fe=%E6%97%A5%E6%9C%AC"},
        {{{"bad", "\xFF"}}, "bad=%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_form_urlencoded(c.pairs), c.expected);
    }
}

TEST(FormUrlencoded, ParsingUndoesSerialising) {
    const QueryPairs pairs = {
        {"a b&c", "d=e+f"}, {"", ""}, {"%41", "100%"}, {"ünï", "\t\n"}, {"x", ""}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}  // namespace
}  // namespace velmora::url
