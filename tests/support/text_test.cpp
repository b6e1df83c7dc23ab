/*
 * Tests the UTF-8 helpers from support/text. Counting and decoding scalar values refuse any
 * invalid input with nullopt. A whitespace predicate is checked against ICU's White_Space property
 * at every code point, and trimming removes that whitespace from both ends. debug_form quotes text
 * and escapes what would not print. Each table test loops over its cases and prints the input
 * through debug_form on failure, so the escaping tested last also keeps the other failure messages
 * readable.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The cases sit at the edges of each encoded length and on both sides of the surrogate gap, so an
// off-by-one in any range check fails here. The NUL case gets an explicit length because a plain
// literal would end at the zero byte.
TEST(CountScalarValues, CountsCharactersOfValidUtf8) {
    const std::vector<std::pair<std::string_view, std::size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {std::string_view("a\0b", 3), 3},
        {"\xc3\xa9t\xc3\xa9", 3},         // été
        {"\xe6\x97\xa5\xe6\x9c\xac", 2},  // 日本
        {"\xf0\x9f\x98\x80", 1},          // 😀
        {"e\xcc\x81", 2},                 // e + combining acute
        {"\xc2\x80", 1},                  // smallest two-byte
        {"\xe0\xa0\x80", 1},              // smallest three-byte
        {"\xed\x9f\xbf", 1},              // U+D7FF, below the surrogates
        {"\xee\x80\x80", 1},              // U+E000, above them
        {"\xef\xbf\xbf", 1},              // U+FFFF
        {"\xf0\x90\x80\x80", 1},          // smallest four-byte
        {"\xf4\x8f\xbf\xbf", 1},          // U+10FFFF
    };
    for (const auto& [text, count] : cases) {
        // The count is of scalar values, not bytes or visible characters: the combining-acute case
        // gives 2, not 1.
        EXPECT_EQ(count_scalar_values(text), count) << debug_form(text);
    }
}

// The list covers stray continuations, overlong encodings, surrogates, values past U+10FFFF, lead
// bytes that never start a sequence, sequences cut short (including at the end of valid text), and
// a non-continuation byte where one is needed. A blank trailing comment groups a case with the one
// above it.
TEST(CountScalarValues, RefusesInvalidUtf8) {
    const std::vector<std::string_view> invalid = {
        "\x80",                  // lone continuation
        "a\xbf",                 //
        "\xc0\xaf",              // overlong "/"
        "\xc1\xbf",              //
        "\xe0\x80\xaf",          // overlong three-byte
        "\xe0\x9f\xbf",          //
        "\xf0\x80\x80\xaf",      // overlong four-byte
        "\xf0\x8f\xbf\xbf",      //
        "\xed\xa0\x80",          // surrogate U+D800
        "\xed\xbf\xbf",          // surrogate U+DFFF
        "\xf4\x90\x80\x80",      // U+110000
        "\xf5\x80\x80\x80",      //
        "\xf8\x88\x80\x80\x80",  // five-byte form
        "\xfe",                  //
        "\xff",                  //
        "\xc3",                  // cut short
        "\xe2\x82",              //
        "\xf0\x9f\x98",          //
        "abc\xe2\x82",           //
        "\xe2\x28\xa1",          // bad continuation
        "\xc3\xa9\xc3",          //
    };
    for (const auto text : invalid) {
        // Both functions must refuse the same inputs. One bad sequence anywhere makes the whole
        // answer nullopt, never a partial count or a decoded prefix.
        EXPECT_EQ(count_scalar_values(text), std::nullopt) << debug_form(text);
        EXPECT_EQ(decode_utf8(text), std::nullopt) << debug_form(text);
    }
}

TEST(DecodeUtf8, GivesTheScalarValuesInOrder) {
    EXPECT_EQ(decode_utf8(""), std::u32string());
    // The input is 1+1+2+3+4 = 11 bytes decoding to 5 scalar values, one of each encoded length
    // plus the NUL. Both sides need explicit lengths to keep that NUL.
    EXPECT_EQ(decode_utf8(std::string_view("a\0\xc3\xa9\xe2\x80\x8b\xf0\x9f\x98\x80", 11)),
              std::u32string(U"a\0\u00e9\u200b\U0001F600", 5));
}

TEST(UnicodeWhitespace, MatchesIcusWhiteSpacePropertyEverywhere) {
    // Walks all 0x110000 code points, surrogates included. ASSERT stops at the first mismatch, so
    // one bug cannot flood the log, and the hex value printed names the failing code point.
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        ASSERT_EQ(is_unicode_whitespace(c),
                  u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(UnicodeWhitespace, TrimRemovesItOnlyAtBothEnds) {
    // Some literals are split before a letter because a \x escape takes every hex digit that
    // follows: "\x8a" "a" keeps the a as its own character. Unlike counting and decoding, trimming
    // does not refuse invalid input. It trims around those bytes and keeps the code points that
    // the White_Space property leaves out.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", ""},
        {"x", "x"},
        {"   ", ""},
        {"  a  b  ", "a  b"},
        {"\t\n\v\f\rline\r", "line"},
        {"\xc2\x85\xc2\xa0word\xe3\x80\x80", "word"},  // NEL, NBSP ... ideographic space
        {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},            // line and paragraph separators
        {"\xe1\x9a\x80\xe2\x80\x8a"
         "a",
         "a"},  // ogham space, hair space
        {"a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},                                                         // inside stays
        {"\xe2\x80\x8bzw\xe2\x80\x8b", "\xe2\x80\x8bzw\xe2\x80\x8b"},  // ZWSP is not white space
        {"\xe1\xa0\x8e"
         "a",
         "\xe1\xa0\x8e"
         "a"},                       // nor the Mongolian vowel separator
        {" \xff ", "\xff"},          // invalid bytes count as text
        {" \xe2\x80 ", "\xe2\x80"},  //
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_unicode_whitespace(text), trimmed) << debug_form(text);
    }
}

TEST(DebugForm, QuotesAndEscapesLikeRustsDebug) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", R"("")"},
        {"google", R"("google")"},
        {"Google ", R"("Google ")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"it's", R"("it's")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string_view("nul\0", 4), R"("nul\0")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")"},              // C1 controls
        {"\xc2\xa0\xe3\x80\x80", R"("\u{a0}\u{3000}")"},        // separators other than space
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // line, paragraph
        {"\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{feff}")"},  // format
        {"\xee\x80\x80", R"("\u{e000}")"},                                    // private use
        {"\xcd\xb8\xef\xbf\xbf", R"("\u{378}\u{ffff}")"},                     // unassigned
        {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                              //
        {"e\xcc\x81", R"("e\u{301}")"},                                       // combining mark
        {"\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},            // variation selector
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",                      // ZWJ sequence
         "\"\xf0\x9f\x91\xa9\\u{200d}\xf0\x9f\x92\xbb\""},
        {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",  // printable stays
         "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD
        {"a\xff"
         "b",
         R"("a\u{fffd}b")"},                                // invalid bytes, one each
        {"\xe2\x82", R"("\u{fffd}\u{fffd}")"},              //
        {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},  //
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(debug_form(text), expected);
    }
}

}  // namespace
}  // namespace velmora
