/*
 * Tests version parsing, printing and ordering in velmora::semver. parsed() turns a failed parse
 * into a reported test failure and a default Version, so one bad text does not stop the run. The
 * round-trip test checks that to_string gives back the exact text, and the rejection test checks
 * that each refusal carries a message. Ordering is checked through expect_ascending over whole
 * chains and through is_newer tables, where build metadata breaks ties that pre-release order
 * leaves equal.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::semver {
namespace {

// value_or hands back a default Version on failure, so the expectations that follow fail against
// it instead of throwing.
Version parsed(std::string_view text) {
    auto version = parse_version(text);
    EXPECT_TRUE(version.has_value()) << text << ": " << version.error();
    return version.value_or(Version{});
}

// The pre-release starts at the first '-' and the build at '+'; hyphens inside identifiers stay
// put ("x-y", "sha-5"), and build identifiers keep their leading zeros ("007").
TEST(Parse, SplitsCorePreReleaseAndBuild) {
    const auto version = parsed("1.22.333-alpha.0.x-y+build.007.sha-5");
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 22u);
    EXPECT_EQ(version.patch, 333u);
    EXPECT_EQ(version.pre_release, (std::vector<std::string>{"alpha", "0", "x-y"}));
    EXPECT_EQ(version.build, (std::vector<std::string>{"build", "007", "sha-5"}));
}

// Core fields hold the full 64-bit range (18446744073709551615 is 2^64−1), numeric pre-release
// identifiers may be longer than 64 bits, and identifiers made only of hyphens are legal.
TEST(Parse, ValidTextsRoundTrip) {
    for (const std::string_view text : {
             "0.0.0",
             "1.1.0",
             "18446744073709551615.18446744073709551615.18446744073709551615",
             "1.0.0-0A.is.legal",
             "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
             "1.0.0-x-y-z.--",
             "1.0.0-alpha+001",
             "1.0.0+21AF26D3----117B344092BD",
             "1.0.0-99999999999999999999999",
             "1.0.0+-",
         }) {
        EXPECT_EQ(to_string(parsed(text)), text);
    }
}

// The refusals cover a missing or extra core part, prefixes and spaces, leading zeros in core
// numbers and numeric pre-release identifiers, a core number of 2^64, empty identifiers,
// characters other than ASCII letters, digits and '-', and a second '+'.
TEST(Parse, RejectsInvalidTexts) {
    for (const std::string_view text : {
             "",
             "1",
             "1.2",
             "1.2.3.4",
             "1..3",
             "v1.2.3",
             "V1.2.3",
             " 1.2.3",
             "1.2.3 ",
             "01.2.3",
             "1.02.3",
             "1.2.03",
             "-1.2.3",
             "+1.2.3",
             "1.2.-3",
             "1.2.+3",
             "a.b.c",
             "1.2.3a",
             "18446744073709551616.0.0",
             "0.0.99999999999999999999",
             "1.2.3-",
             "1.2.3+",
             "1.2.3-+build",
             "1.2.3-01",
             "1.2.3-alpha.00",
             "1.2.3-a..b",
             "1.2.3-a.",
             "1.2.3-.a",
             "1.2.3-a_b",
             "1.2.3-\xc3\xa9",
             "1.2.3+a..b",
             "1.2.3+a b",
             "1.2.3+a+b",
             "1.2.3+build.",
         }) {
        const auto version = parse_version(text);
        EXPECT_FALSE(version.has_value()) << '"' << text << "\" parsed";
        if (!version) {
            EXPECT_FALSE(version.error().empty());
        }
    }
}

// Every version is strictly below all that follow it, and equal only to itself.
void expect_ascending(const std::vector<std::string_view>& chain) {
    // Every ordered pair is compared, each version with itself included, so both directions and
    // equality are checked; i <=> j is the expected strong ordering of their places.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const auto order = compare_precedence(parsed(chain[i]), parsed(chain[j]));
            EXPECT_EQ(order, i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
}

// Numeric identifiers rank below alphanumeric ones, a longer list ranks above its own prefix, and
// the release ranks above all of its pre-releases.
TEST(Precedence, FollowsTheSemverOrgChain) {
    expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
}

// The numbers compare by value, not as text: 0.0.9 comes before 0.0.10.
TEST(Precedence, ComparesCoreNumbersNumerically) {
    expect_ascending({"0.0.1", "0.0.9", "0.0.10", "0.1.0", "0.9.99", "0.10.0", "1.0.0", "2.0.0",
                      "10.0.0", "18446744073709551615.0.0"});
}

// Numeric identifiers compare by value even past 64 bits and rank below alphanumeric ones.
// Alphanumeric ones compare by ASCII, so "A" and "B" come before "a", and "a.a" comes before "aa"
// because "a" is a prefix of "aa".
TEST(Precedence, ComparesPreReleaseIdentifiers) {
    expect_ascending({"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-A",
                      "1.0.0-B", "1.0.0-a", "1.0.0-a.1", "1.0.0-a.a", "1.0.0-aa", "1.0.0-b-",
                      "1.0.0-rc"});
}

// rc.1+zzz sits between rc.1 and rc.2: metadata only breaks a tie and never lifts a version past a
// higher pre-release.
TEST(Precedence, PreReleaseOutranksBuildMetadata) {
    expect_ascending({"1.0.0-rc.1", "1.0.0-rc.1+zzz", "1.0.0-rc.2", "1.0.0", "1.0.0+0"});
}

// With equal precedence, no metadata ranks lowest. Numeric build identifiers compare by value and,
// when equal, by length, giving 0 < 00 < 1 < 01 < 001 < 2. Numeric ones rank below alphanumeric
// ones, and alphanumeric ones compare by ASCII.
TEST(Precedence, BreaksTiesWithBuildMetadata) {
    expect_ascending({"1.1.0", "1.1.0+0", "1.1.0+00", "1.1.0+1", "1.1.0+01", "1.1.0+001", "1.1.0+2",
                      "1.1.0+10", "1.1.0+99999999999999999999", "1.1.0+0a", "1.1.0+A", "1.1.0+a",
                      "1.1.0+a.0", "1.1.0+a.b", "1.1.0+ab", "1.1.0+b"});
}

// A pre-release of a higher minor version counts as newer, and so does 1.1.0+1 through the
// metadata tie-break; a pre-release of the current version does not.
TEST(IsNewer, AgainstTheCurrentVersion) {
    const auto current = parsed("1.1.0");
    struct Case {
        std::string_view candidate;
        bool newer;
    };
    for (const auto& [candidate, newer] : {
             Case{"1.1.1", true},
             Case{"1.2.0-beta.1", true},
             Case{"2.0.0", true},
             Case{"1.1.0+1", true},
             Case{"1.1.0", false},
             Case{"1.1.0-rc.1", false},
             Case{"1.0.9", false},
             Case{"0.99.99+999", false},
         }) {
        EXPECT_EQ(is_newer(parsed(candidate), current), newer) << candidate;
    }
}

// Each row lists the current version before the release, and is_newer asks whether the release is
// newer. 1.1.0+2 against 1.1.0+001 is false because the value 2 beats 1 before length counts, and
// versions at the top of the range compare without overflow.
TEST(Semver, IsNewerOrdersByPrecedenceThenBuildMetadata) {
    struct Case {
        std::string_view current;
        std::string_view release;
        bool newer;
    };
    const Case cases[] = {
        {"1.1.0", "1.1.1", true},
        {"1.1.0", "1.2.0-beta.1", true},
        {"1.1.0", "2.0.0", true},
        {"1.1.0", "1.1.0+1", true},
        {"1.1.0", "1.1.0", false},
        {"1.1.0", "1.1.0-rc.1", false},
        {"1.1.0", "1.0.9", false},
        {"1.1.0+1", "1.1.0", false},
        {"1.1.0+1", "1.1.0+1", false},
        {"1.1.0+0", "1.1.0+00", true},
        {"1.1.0+00", "1.1.0+1", true},
        {"1.1.0+1", "1.1.0+01", true},
        {"1.1.0+01", "1.1.0+001", true},
        {"1.1.0+001", "1.1.0+2", true},
        {"1.1.0+2", "1.1.0+001", false},
        {"1.1.0+9", "1.1.0+10", true},
        {"1.1.0+99", "1.1.0+a", true},
        {"1.1.0+a", "1.1.0+ab", true},
        {"1.1.0+a.b", "1.1.0+a.b.0", true},
        {"1.1.0+B", "1.1.0+a", true},
        {"1.1.0-rc.1+zzz", "1.1.0-rc.2", true},
        {"1.1.0-rc.2", "1.1.0-rc.10", true},
        {"1.1.0-rc.10", "1.1.0-rc.a", true},
        {"1.1.0-rc", "1.1.0-rc.0", true},
        {"18446744073709551614.0.0", "18446744073709551615.0.0", true},
    };
    // The release goes first in the call, the reverse of the row's column order.
    for (const auto& item : cases) {
        EXPECT_EQ(is_newer(parsed(item.release), parsed(item.current)), item.newer)
            << item.current << " then " << item.release;
    }
}

}  // namespace
}  // namespace velmora::semver
