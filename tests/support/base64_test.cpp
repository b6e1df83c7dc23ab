#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// RFC 4648 section 10, plus bytes whose symbols differ between the alphabets.
struct Vector {
    std::string_view input;
    std::string_view standard;
    std::string_view url;
};
const std::vector<Vector> known_vectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xff\xff\xfe", "///+", "___-"},
    {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
};

TEST(Base64, KnownVectorsInBothAlphabets) {
    for (const auto& v : known_vectors) {
        const auto raw = bytes(v.input);
        EXPECT_EQ(base64_encode(raw), v.standard);
        EXPECT_EQ(base64_encode(v.input), v.standard);
        EXPECT_EQ(base64url_encode(raw), v.url);
        EXPECT_EQ(base64url_encode(v.input), v.url);
        EXPECT_EQ(base64_decode(v.standard), raw) << v.standard;
    }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 300; ++length) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(random());
        }
        const auto text = base64_encode(data);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), data) << length;
        EXPECT_EQ(base64url_encode(data).size(), (length * 4 + 2) / 3);
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodeRefusesAnythingButCanonicalPaddedText) {
    const std::vector<std::string_view> refused = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zm9vYg",    // padding missing after a whole group
        "Z===",      // one symbol cannot hold a byte
        "====",      //
        "Zg==Zg==",  // padding inside the text
        "=Zg=",      //
        "Zm9v\n",    // white space
        "Zm 9v",     //
        " Zm9v",     //
        "-_8=",      // URL-safe alphabet
        "Zm9v.A==",  // other characters
        "Zh==",      // unused bits set: "Zg==" is the only form of "f"
        "Zm9=",      // likewise for "fo"
        "Zm9vYmF\xc3\xa9",
        std::string_view("Zm\0v", 4),
    };
    for (const auto text : refused) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace velmora
