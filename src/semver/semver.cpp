/*
 * Parses, prints and orders Semantic Versioning strings. parse_version splits off the build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, and requires
 * exactly three dot-separated core numbers. The helpers below check each part. Ordering compares
 * the core numbers, ranks a release above its pre-releases, compares pre-release identifiers one
 * field at a time, and breaks any remaining tie by build metadata.
 */
#include "semver/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

namespace velmora::semver {
namespace {

tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected(std::move(message));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, is_digit);
}

// Always returns at least one part. Empty text gives one empty part, and "a..b" gives an empty
// middle part; both callers reject empty parts.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

tl::expected<std::uint64_t, std::string> parse_core_number(std::string_view text,
                                                           std::string_view what) {
    if (text.empty() || !all_digits(text)) {
        return failure("the " + std::string(what) + " version is not a number");
    }
    // A lone "0" passes, while "01" is refused.
    if (text.size() > 1 && text.front() == '0') {
        return failure("the " + std::string(what) + " version has a leading zero");
    }
    std::uint64_t value = 0;
    // from_chars reports out of range above 2^64-1, for example for 18446744073709551616.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return failure("the " + std::string(what) + " version exceeds 64 bits");
    }
    return value;
}

tl::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                      bool is_pre_release) {
    const std::string_view what = is_pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> identifiers;
    for (const auto part : split_dots(text)) {
        if (part.empty()) {
            return failure("empty " + std::string(what) + " identifier");
        }
        if (!std::ranges::all_of(part, is_identifier_char)) {
            return failure("invalid character in " + std::string(what) + " identifier");
        }
        // Only all-digit identifiers are barred from leading zeros: "0" and "0a1" pass, "01"
        // fails.
        if (is_pre_release && part.size() > 1 && part.front() == '0' && all_digits(part)) {
            return failure("numeric pre-release identifier with a leading zero");
        }
        identifiers.emplace_back(part);
    }
    return identifiers;
}

// Compares digit strings by value whatever their length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // If find_first_not_of finds no nonzero digit it returns npos, and min clamps that to the
    // size, so "000" and "0" both become empty and compare equal.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // With the zeros gone, the longer digit string is the larger number, so values of any length
    // compare without overflow: "9" < "10" by length alone.
    if (const auto by_length = a.size() <=> b.size(); std::is_neq(by_length)) {
        return by_length;
    }
    // At equal length, character order matches numeric order.
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        return compare_numeric(a, b);
    }
    if (a_numeric != b_numeric) {
        // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha".
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Otherwise the comparison is plain byte order: "Beta" < "alpha", because uppercase letters
    // come first in ASCII.
    return a.compare(b) <=> 0;
}

// Build metadata may carry leading zeros: at an equal value, more zeros sort higher, so
// distinct texts never tie (0 < 00 < 1 < 01).
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
    if (all_digits(a) && all_digits(b)) {
        if (const auto by_value = compare_numeric(a, b); std::is_neq(by_value)) {
            return by_value;
        }
        return a.size() <=> b.size();
    }
    // Two non-numeric identifiers, or a numeric one against a non-numeric one, fall back to the
    // pre-release rules.
    return compare_pre_release_identifier(a, b);
}

template <typename Compare>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, Compare compare) {
    const auto common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare(a[i], b[i]); std::is_neq(order)) {
            return order;
        }
    }
    // When one list is a prefix of the other, the longer one ranks higher, so alpha < alpha.1.
    return a.size() <=> b.size();
}

std::string join_dots(const std::vector<std::string>& identifiers) {
    std::string text;
    for (const auto& identifier : identifiers) {
        if (!text.empty()) {
            text += '.';
        }
        text += identifier;
    }
    return text;
}

}  // namespace

tl::expected<Version, std::string> parse_version(std::string_view text) {
    Version version;
    // The build metadata is cut off first because it may itself contain '-', as in 1.0.0+build-5.
    // The '-' search below then sees only the core and the pre-release, and a pre-release such as
    // rc-1 keeps its later hyphens.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) {
            return failure(std::move(build.error()));
        }
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(hyphen + 1), true);
        if (!pre_release) {
            return failure(std::move(pre_release.error()));
        }
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, hyphen);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) {
        return failure("expected major.minor.patch");
    }
    const std::string_view names[] = {"major", "minor", "patch"};
    // These pointers let one loop fill all three fields while naming the failing field in its
    // error.
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto number = parse_core_number(core[i], names[i]);
        if (!number) {
            return failure(number.error());
        }
        *fields[i] = *number;
    }
    return version;
}

std::string to_string(const Version& version) {
    auto text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                std::to_string(version.patch);
    // Empty lists are left out of the text. Because identifiers are kept as written and core
    // numbers have no leading zeros, printing a parsed version gives back its text.
    if (!version.pre_release.empty()) {
        text += '-' + join_dots(version.pre_release);
    }
    if (!version.build.empty()) {
        text += '+' + join_dots(version.build);
    }
    return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (const auto core =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        std::is_neq(core)) {
        return core;
    }
    // A release outranks its pre-releases, unlike the plain list order below.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        // For example, 1.0.0-rc.1 < 1.0.0, whereas compare_lists alone would put the empty list
        // first.
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (const auto pre =
            compare_lists(a.pre_release, b.pre_release, compare_pre_release_identifier);
        std::is_neq(pre)) {
        return pre;
    }
    // A version without build metadata sorts before one with it, so 1.0.0 < 1.0.0+1.
    return compare_lists(a.build, b.build, compare_build_identifier);
}

bool is_newer(const Version& candidate, const Version& current) {
    // Only strictly greater counts. Because of the build tie-break, 1.0.0+2 counts as newer than
    // 1.0.0+1.
    return std::is_gt(compare_precedence(candidate, current));
}

}  // namespace velmora::semver
