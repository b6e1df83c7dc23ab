/*
 * Inspects the overlay page with substring searches and regular expressions rather than an HTML
 * parser, so exact spellings matter: the document preamble, a meta copy of the content security
 * policy, no external loads, the body's pill structure, a script that sets the label only through
 * textContent, and a reduced-motion rule for every animation. The page is copied once into a
 * namespace-level string that the start_tag and section helpers search.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"

namespace velmora::assets {
namespace {

// The meta element is found by exact substring, so this text must match the page's policy
// character for character.
constexpr std::string_view content_security_policy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

const std::string page(overlay_page());

// The start tag of the element with the given id, or "" when there is none.
std::string start_tag(std::string_view id) {
    const auto at = page.find("id=\"" + std::string(id) + "\"");
    if (at == std::string::npos) {
        return "";
    }
    // The tag runs from the last '<' before the id attribute to the first '>' after it.
    const auto open = page.rfind('<', at);
    return page.substr(open, page.find('>', at) - open + 1);
}

// The text between the end of `open` and the next `close` after it.
std::string section(std::string_view open, std::string_view close) {
    const auto start = page.find(open);
    if (start == std::string::npos) {
        return "";
    }
    const auto from = start + open.size();
    // If close is absent, find returns npos and substr takes the rest of the page.
    return page.substr(from, page.find(close, from) - from);
}

TEST(OverlayPage, IsAnEnglishUtf8DocumentWithTheViewport) {
    EXPECT_TRUE(page.starts_with("<!doctype html>\n")) << page.substr(0, 20);
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    // A charset declared after the first 1024 bytes is ignored.
    EXPECT_LT(page.find("<meta charset=\"utf-8\">"), 1024u);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"),
              std::string::npos);
    EXPECT_TRUE(page.ends_with("</html>\n"));
    // No carriage returns means the page uses bare LF line endings, which the "\n" prefix and
    // suffix checks above rely on.
    EXPECT_EQ(page.find('\r'), std::string::npos);
}

TEST(OverlayPage, RepeatsTheResponsePolicyInAMetaElement) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             std::string(content_security_policy) + "\">";
    EXPECT_NE(page.find(meta), std::string::npos);
}

TEST(OverlayPage, LoadsNothingFromOutside) {
    // Matches src= or href= attributes, CSS url( and @import, and link, iframe or img tags,
    // case-insensitively.
    const std::regex external(R"(\b(src|href)\s*=|url\s*\(|@import|<link\b|<iframe\b|<img\b)",
                              std::regex::icase);
    std::smatch match;
    // The match is printed, so a failure shows the offending text.
    EXPECT_FALSE(std::regex_search(page, match, external)) << match.str();
}

TEST(OverlayPage, BodyHoldsOnlyThePillWithItsParts) {
    const auto body = section("<body>", "</body>");
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\s*<div id="pill"[^>]*>.*</div>\s*)")))
        << body;
    std::smatch other;
    // The negative lookahead flags any '<' that does not open or close a span or div, so those are
    // the only tags allowed in the body.
    EXPECT_FALSE(std::regex_search(body, other, std::regex(R"(<(?!/?(span|div)\b))")))
        << other.suffix().str();

    struct Element {
        std::string_view id;
        std::string_view tag;
        std::vector<std::string_view> attributes;
    };
    for (const auto& [id, tag, attributes] : {
             Element{"pill", "<div ", {"role=\"status\"", "aria-live=\"polite\""}},
             Element{"mark", "<span ", {"aria-hidden=\"true\""}},
             Element{"ring", "<span ", {}},
             Element{"dot", "<span ", {}},
             Element{"label", "<span ", {}},
         }) {
        // start_tag searches the whole page, so the body.find check below confirms the tag found
        // is the one inside the body.
        const auto element = start_tag(id);
        EXPECT_TRUE(element.starts_with(tag)) << id << ": " << element;
        EXPECT_NE(body.find(element), std::string::npos) << id;
        for (const auto attribute : attributes) {
            EXPECT_NE(element.find(attribute), std::string::npos) << id << " lacks " << attribute;
        }
    }
    // The ring comes first so that the dot paints over it; both sit in the mark.
    EXPECT_NE(body.find(R"(<span id="mark" aria-hidden="true"><span id="ring"></span>)"
                        R"(<span id="dot"></span></span>)"),
              std::string::npos);
}

TEST(OverlayPage, SetsTheLabelAsPlainText) {
    const auto script = section("<script>", "</script>");
    EXPECT_NE(script.find("window.setDictationState"), std::string::npos);
    EXPECT_NE(script.find(".textContent"), std::string::npos);
    for (const std::string_view sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "write("}) {
        EXPECT_EQ(script.find(sink), std::string::npos) << sink;
    }
}

std::string trimmed(const std::string& text) {
    // Only spaces and newlines are trimmed; a selector surrounded by tabs would keep them.
    const auto first = text.find_first_not_of(" \n");
    return first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \n") + 1 - first);
}

// Every rule that starts an animation must be stopped, with the same selector, under reduced
// motion: a weaker selector there would lose to the animating rule.
TEST(OverlayPage, ReducedMotionStopsEveryAnimation) {
    const auto style = section("<style>", "</style>");
    std::smatch reduced;
    // The block must hold exactly one rule whose only declaration is "animation: none;"; capture
    // group 1 is that rule's selector list.
    ASSERT_TRUE(std::regex_search(
        style, reduced,
        std::regex(
            R"(@media \(prefers-reduced-motion: reduce\) \{\s*([^{}]+)\{\s*animation: none;\s*\}\s*\})")))
        << style;
    std::set<std::string> stopped;
    std::stringstream selectors(reduced[1].str());
    // Splitting on commas turns ".a, .b\n" into ".a" and ".b" once each piece is trimmed.
    for (std::string selector; std::getline(selectors, selector, ',');) {
        stopped.insert(trimmed(selector));
    }

    // Captures the selector of each rule that sets animation to anything but none; since [^{}]
    // cannot cross braces, the @media prefix is never part of a selector and the reduced-motion
    // rule itself is excluded.
    const std::regex animated_rule(R"(([^{}]+)\{[^{}]*\banimation:(?!\s*none\b)[^{}]*\})");
    std::set<std::string> animated;
    for (std::sregex_iterator it(style.begin(), style.end(), animated_rule), end; it != end; ++it) {
        animated.insert(trimmed((*it)[1].str()));
    }
    // Pins the exact set, so adding an animation means updating this list as well as the
    // reduced-motion rule.
    EXPECT_EQ(animated, (std::set<std::string>{".recording #ring", ".transcribing #dot"}));
    EXPECT_EQ(stopped, animated);
}

}  // namespace
}  // namespace velmora::assets
