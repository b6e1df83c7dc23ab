// Reads up to three lines as versions. Each accepted text is already canonical; the
// comparator must be a strict total order on them (antisymmetric, transitive, equal
// only for equal texts) and keep the order that the update check relies on.
#include <compare>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "property.hpp"
#include "semver/semver.hpp"

namespace {

using velmora::fuzz::require;
using velmora::semver::compare_precedence;
using velmora::semver::Version;

// Splits at '\n' into at most `most` pieces, and the last keeps the rest. "a\nb\nc\nd" with 3
// gives "a", "b" and "c\nd". Empty input still gives one empty line.
std::vector<std::string_view> lines_of(std::string_view input, std::size_t most) {
    std::vector<std::string_view> lines;
    while (lines.size() + 1 < most) {
        const auto end = input.find('\n');
        if (end == std::string_view::npos) {
            break;
        }
        lines.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    lines.push_back(input);
    return lines;
}

// Comparing 0 with the order swaps less and greater and leaves equal as it is.
std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

// Properties of a single version: canonical text, reflexive equality, a pre-release below its
// release, and build metadata as the last tie-break.
void check_one(std::string_view text, const Version& version) {
    require(velmora::semver::to_string(version) == text, "an accepted text is canonical");
    require(std::is_eq(compare_precedence(version, version)), "a version equals itself");
    if (!version.pre_release.empty()) {
        Version release = version;
        release.pre_release.clear();
        require(std::is_lt(compare_precedence(version, release)),
                "a pre-release is lower than its release");
    }
    if (!version.build.empty()) {
        Version bare = version;
        bare.build.clear();
        require(velmora::semver::is_newer(version, bare),
                "build metadata sorts above none as the last tie-break");
    }
    // Guarded so that patch + 1 cannot wrap to zero.
    if (version.patch < std::numeric_limits<std::uint64_t>::max()) {
        // The next patch, even with a pre-release part added, must still outrank this version.
        Version next{version.major, version.minor, version.patch + 1, {"0"}, {}};
        require(std::is_lt(compare_precedence(version, next)),
                "a higher core outranks any pre-release and build metadata");
    }
}

// Run on every ordered pair, each version with itself included.
void check_pair(std::string_view text_a, const Version& a, std::string_view text_b,
                const Version& b) {
    const auto order = compare_precedence(a, b);
    require(order == reversed(compare_precedence(b, a)), "the order is antisymmetric");
    require(std::is_eq(order) == (text_a == text_b), "versions tie only when their texts do");
    require(velmora::semver::is_newer(a, b) == std::is_gt(order), "is_newer is strictly above");
}

// Run over all ordered triples, at most 27. A chain with one strict step must end strictly lower.
void check_chain(const Version& a, const Version& b, const Version& c) {
    const auto ab = compare_precedence(a, b);
    const auto bc = compare_precedence(b, c);
    const auto ac = compare_precedence(a, c);
    if (std::is_lteq(ab) && std::is_lteq(bc)) {
        require(std::is_lteq(ac), "the order is transitive");
        require(std::is_lt(ac) == (std::is_lt(ab) || std::is_lt(bc)), "a strict step stays strict");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto texts = lines_of(input, 3);
    std::vector<std::pair<std::string_view, Version>> versions;
    for (const auto text : texts) {
        auto version = velmora::semver::parse_version(text);
        if (!version) {
            require(!version.error().empty(), "a refusal names its fault");
            continue;
        }
        check_one(text, *version);
        // The text is a view into the input, which outlives every check.
        versions.emplace_back(text, *std::move(version));
    }
    for (const auto& [text_a, a] : versions) {
        for (const auto& [text_b, b] : versions) {
            check_pair(text_a, a, text_b, b);
        }
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            for (const auto& c : versions) {
                check_chain(a.second, b.second, c.second);
            }
        }
    }
    return 0;
}
