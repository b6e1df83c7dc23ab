#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Rfc3339, AcceptedDateTimesGiveUnixSeconds) {
    const std::vector<std::pair<std::string_view, std::int64_t>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        // The examples of RFC 3339 section 5.8.
        {"1985-04-12T23:20:50.52Z", 482196050},
        {"1996-12-19T16:39:57-08:00", 851042397},
        {"1990-12-31T23:59:60Z", 662688000},
        {"1990-12-31T15:59:60-08:00", 662688000},
        {"1937-01-01T12:00:27.87+00:20", -1041337173},
        // Either case for the separators, any fraction length.
        {"1985-04-12t23:20:50z", 482196050},
        {"1985-04-12T23:20:50.999999999999Z", 482196050},
        {"1985-04-12T23:20:50.0+00:00", 482196050},
        {"1985-04-12T23:20:50-00:00", 482196050},
        // The fraction is dropped toward negative infinity.
        {"1969-12-31T23:59:59.5Z", -1},
        {"1969-12-31T23:59:59Z", -1},
        // Leap days, offset extremes, calendar ends.
        {"2000-02-29T12:00:00Z", 951825600},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2024-03-10T02:30:00+14:00", 1709987400},
        {"2024-03-10T02:30:00-23:59", 1710124140},
        {"2024-03-10T02:30:00+23:59", 1709987400 + 14 * 3600 - 23 * 3600 - 59 * 60},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(parse_rfc3339_seconds(text), seconds) << text;
    }
}

TEST(Rfc3339, EverythingOutsideTheGrammarIsRefused) {
    const std::vector<std::string_view> refused = {
        "",
        "1985-04-12",                  // date only
        "23:20:50Z",                   // time only
        "1985-04-12T23:20:50",         // offset missing
        "1985-04-12 23:20:50Z",        // space instead of T
        "1985-04-12_23:20:50Z",        //
        "1985-04-12T23:20Z",           // seconds missing
        "1985-4-12T23:20:50Z",         // one-digit fields
        "1985-04-2T23:20:50Z",         //
        "1985-04-12T3:20:50Z",         //
        "1985-04-12T23:20:5Z",         //
        "85-04-12T23:20:50Z",          // two-digit year
        "19850-04-12T23:20:50Z",       // five-digit year
        "+1985-04-12T23:20:50Z",       //
        "1985-00-12T23:20:50Z",        // month range
        "1985-13-12T23:20:50Z",        //
        "1985-04-00T23:20:50Z",        // day range
        "1985-04-31T23:20:50Z",        //
        "1985-01-32T23:20:50Z",        //
        "2023-02-29T00:00:00Z",        // not a leap year
        "1900-02-29T00:00:00Z",        //
        "2100-02-29T00:00:00Z",        //
        "1985-04-12T24:00:00Z",        // hour range
        "1985-04-12T23:60:00Z",        // minute range
        "1985-04-12T23:59:61Z",        // second range
        "1985-04-12T23:20:50.Z",       // empty fraction
        "1985-04-12T23:20:50,5Z",      // comma fraction
        "1985-04-12T23:20:50.5.5Z",    //
        "1985-04-12T23:20:50+24:00",   // offset hour range
        "1985-04-12T23:20:50+05:60",   // offset minute range
        "1985-04-12T23:20:50+0500",    // offset without colon
        "1985-04-12T23:20:50+05",      // offset minutes missing
        "1985-04-12T23:20:50+5:00",    //
        "1985-04-12T23:20:50 Z",       // space before offset
        "1985-04-12T23:20:50ZZ",       // trailing text
        "1985-04-12T23:20:50Z ",       //
        "1985-04-12T23:20:50+00:00Z",  //
        " 1985-04-12T23:20:50Z",       // leading text
        "1985/04/12T23:20:50Z",        // other separators
        "1985-04-12T23.20.50Z",        //
        "1985-04-12T23:20:50UTC",      //
        "1985-04-12T23:20:50\xe2\x88\x92"
        "08:00",  // minus sign U+2212
        "\xef\xbc\x91"
        "985-04-12T23:20:50Z",  // full-width digit
    };
    for (const auto text : refused) {
        EXPECT_EQ(parse_rfc3339_seconds(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace velmora
