/*
 * Tests sha256, which hashes either a string or a byte sequence into a Sha256Digest, against known
 * digests. It also combines sha256 with base64url_encode to form a PKCE verifier and its S256
 * challenge, and checks that random_bytes_32 returns two different values that each encode to a
 * 43-character verifier.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"

namespace velmora {
namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so digests can be compared
// with published hex strings.
std::string hex(std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(Sha256, KnownAnswers) {
    // FIPS 180-2 examples.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(hex(sha256(input)), digest) << input.size();
        const std::vector<std::uint8_t> raw(input.begin(), input.end());
        // The same input is hashed as bytes too, so both overloads must agree.
        EXPECT_EQ(hex(sha256(raw)), digest);
    }
}

// RFC 7636 appendix B: the verifier from its 32 octets, and the S256
// challenge from the verifier.
TEST(Sha256, PkceExampleOfRfc7636) {
    const std::array<std::uint8_t, 32> octets = {
        116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
        22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
    // Unpadded base64url of 32 bytes takes (32 × 4 + 2) / 3 = 43 characters, the length the next
    // assertion checks.
    const std::string verifier = base64url_encode(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    const Sha256Digest digest = {19, 211, 30,  150, 26,  26,  216, 236, 47,  22,  177,
                                 12, 76,  152, 46,  8,   118, 168, 120, 173, 109, 241,
                                 68, 86,  110, 225, 137, 74,  203, 112, 249, 195};
    EXPECT_EQ(sha256(verifier), digest);
    EXPECT_EQ(base64url_encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// random_bytes_32 returns an expected-like value; error() explains a failure. Two draws being
// equal would show the bytes are not fresh.
TEST(RandomBytes, DifferEachTimeAndMakeA43CharacterVerifier) {
    const auto a = random_bytes_32();
    const auto b = random_bytes_32();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base64url_encode(*a).size(), 43u);
}

}  // namespace
}  // namespace velmora
