/*
 * Parses a strict RFC 3339 timestamp into Unix seconds. A Cursor walks a string_view forward, and
 * parse_rfc3339_seconds calls it field by field in grammar order, returning nullopt at the first
 * mismatch. The month is read before the day because the day's upper bound comes from
 * days_in_month. The civil date becomes a day count through days_from_civil, then the seconds of
 * the day are added and the offset subtracted.
 */
#include "support/rfc3339.hpp"

#include <cstddef>

namespace velmora {

namespace {

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Exactly `count` ASCII digits as a number.
    std::optional<int> digits(std::size_t count) {
        // Too few characters fails before any digit is inspected; with at most four digits the
        // value stays below 10000 and cannot overflow an int.
        if (text_.size() < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        // Consumed only after every digit checks out, so a non-digit leaves the cursor where it
        // was.
        text_.remove_prefix(count);
        return value;
    }

    // Bounds are inclusive: with 1 and 12, "00" and "13" fail. The digits are already consumed
    // when the range check fails, but the parser stops there anyway.
    std::optional<int> digits_in(std::size_t count, int low, int high) {
        auto value = digits(count);
        if (!value || *value < low || *value > high) {
            return std::nullopt;
        }
        return value;
    }

    bool take(char c) { return take_either(c, c); }

    bool take_either(char a, char b) {
        if (text_.empty() || (text_.front() != a && text_.front() != b)) {
            return false;
        }
        text_.remove_prefix(1);
        return true;
    }

    bool at_end() const { return text_.empty(); }

    // Returns '\0' on empty text so callers can look ahead without a bounds check.
    char peek() const { return text_.empty() ? '\0' : text_.front(); }

    // Takes any number of digits, including none; the caller has already required one.
    void skip_digits() {
        while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
            text_.remove_prefix(1);
        }
    }

  private:
    std::string_view text_;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Precondition: month is 1 to 12, which digits_in guarantees before this is called.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counts years from March so February is the last month; January and February belong to the
    // previous year.
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years: year 0 in January becomes -1, giving era -1 rather than
    // 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // Month offsets from March: month 3 gives 0, month 1 gives (153 * 10 + 2) / 5 = 306.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Traced for 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    Cursor in(text);
    const auto year = in.digits(4);
    if (!year || !in.take('-')) {
        return std::nullopt;
    }
    const auto month = in.digits_in(2, 1, 12);
    if (!month || !in.take('-')) {
        return std::nullopt;
    }
    // The bound depends on year and month, so 2023-02-29 and 2024-04-31 are rejected here.
    const auto day = in.digits_in(2, 1, days_in_month(*year, *month));
    if (!day || !in.take_either('T', 't')) {
        return std::nullopt;
    }
    const auto hour = in.digits_in(2, 0, 23);
    if (!hour || !in.take(':')) {
        return std::nullopt;
    }
    const auto minute = in.digits_in(2, 0, 59);
    if (!minute || !in.take(':')) {
        return std::nullopt;
    }
    const auto second = in.digits_in(2, 0, 60);
    if (!second) {
        return std::nullopt;
    }
    // The dot is optional, but once present it needs at least one digit; the fraction's value is
    // never used.
    if (in.take('.')) {
        if (!in.digits(1)) {
            return std::nullopt;
        }
        in.skip_digits();
    }
    int offset_seconds = 0;
    if (!in.take_either('Z', 'z')) {
        // The sign is peeked first because take_either does not report which character matched.
        const char sign = in.peek();
        if (!in.take_either('+', '-')) {
            return std::nullopt;
        }
        const auto offset_hour = in.digits_in(2, 0, 23);
        if (!offset_hour || !in.take(':')) {
            return std::nullopt;
        }
        const auto offset_minute = in.digits_in(2, 0, 59);
        if (!offset_minute) {
            return std::nullopt;
        }
        // Example: +05:30 gives 19800, subtracted below, so 12:00+05:30 yields the same value as
        // 06:30Z.
        offset_seconds = (*offset_hour * 60 + *offset_minute) * 60 * (sign == '-' ? -1 : 1);
    }
    if (!in.at_end()) {
        return std::nullopt;
    }
    const std::int64_t seconds_of_day = (*hour * 60 + *minute) * 60 + *second;
    // Dates before 1970 give negative results because days_from_civil goes negative.
    return days_from_civil(*year, *month, *day) * 86400 + seconds_of_day - offset_seconds;
}

}  // namespace velmora
