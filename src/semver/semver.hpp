#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace velmora::semver {

// A Semantic Versioning 2.0.0 version; identifiers are kept as written.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    friend bool operator==(const Version&, const Version&) = default;
};

// Strict: no "v" prefix, no surrounding space, no leading zeros in numeric core or
// pre-release identifiers, core numbers within 64 bits. The error text names the fault.
tl::expected<Version, std::string> parse_version(std::string_view text);

std::string to_string(const Version& version);

// SemVer precedence, then build metadata as a final tie-break (no build metadata sorts
// first), so two parsed versions compare equal only when their texts are equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

bool is_newer(const Version& candidate, const Version& current);

}  // namespace velmora::semver
