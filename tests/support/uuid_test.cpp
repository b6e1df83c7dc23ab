/*
 * Tests canonical_uuid. It accepts 32 hex digits plain, hyphenated, hyphenated in braces, or
 * hyphenated after a urn:uuid: prefix, and returns them lower-case and hyphenated; anything else
 * yields nullopt. Every accepted spelling encodes the same value as canonical, so a wrong digit
 * order or case shows up as a mismatch.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

constexpr std::string_view canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Case is free both in the digits and in the prefix, and one string may mix cases.
TEST(Uuid, AcceptedFormsGiveTheLowerCaseHyphenatedForm) {
    const std::vector<std::string_view> accepted = {
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e",
        "0F8FAD5BD9CB469FA16570867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "{0F8FAD5B-d9cb-469F-a165-70867728950E}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
        "Urn:Uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const auto text : accepted) {
        EXPECT_EQ(canonical_uuid(text), std::string(canonical)) << text;
    }
    // No version or variant checks.
    EXPECT_EQ(canonical_uuid("00000000000000000000000000000000"),
              "00000000-0000-0000-0000-000000000000");
    // Upper-case F digits come back lower-case, so the output is normalised and not copied
    // through.
    EXPECT_EQ(canonical_uuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
              "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

// The refused list pins down the grammar. Braces and the prefix each need hyphens and cannot be
// combined, nothing may surround the text, and a sign or non-ASCII character is never taken as a
// digit. A parser that skipped a leading '+' or whitespace would fail here.
TEST(Uuid, EverythingElseIsRefused) {
    const std::vector<std::string_view> refused = {
        "",
        "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
        "0f8fad5b-d9cb-469f-a165-70867728950e0",   // one digit long
        "0f8fad5bd9cb469fa16570867728950",         // 31 digits
        "0f8fad5bd9cb469fa16570867728950e0",       // 33 digits
        "0f8fad5b-d9cb-469f-a16570867728950e",     // hyphen missing
        "0f8fad5bd-9cb-469f-a165-70867728950e",    // hyphen misplaced
        "0f8fad5b_d9cb_469f_a165_70867728950e",    // not hyphens
        "0f8fad5g-d9cb-469f-a165-70867728950e",    // not hex
        "0f8fad5bd9cb469fa16570867728950g",        //
        " 0f8fad5b-d9cb-469f-a165-70867728950e",   // surrounding space
        "0f8fad5b-d9cb-469f-a165-70867728950e ",   //
        "{0f8fad5bd9cb469fa16570867728950e}",      // braces need hyphens
        "{0f8fad5b-d9cb-469f-a165-70867728950e",   // unbalanced
        "0f8fad5b-d9cb-469f-a165-70867728950e}",   //
        "(0f8fad5b-d9cb-469f-a165-70867728950e)",  // other brackets
        "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
        "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "urn:uuid 0f8fad5b-d9cb-469f-a165-70867728950e",
        "{urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e}",
        "0f8fad5b-d9cb-469f-a165-70867728950\xc3\xa9",
        "+f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const auto text : refused) {
        EXPECT_EQ(canonical_uuid(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace velmora
