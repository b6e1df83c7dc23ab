#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "semver/semver.hpp"

namespace velmora::update {

// Platform keys of this build, the first usable entry wins.
inline constexpr std::string_view platform_keys[] = {"linux-x86_64-app", "linux-x86_64"};

struct PlatformEntry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

struct ReleaseManifest {
    semver::Version version;
    // None for a manifest with one top-level url and signature.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    PlatformEntry top_level;
};

struct ReleaseTarget {
    std::string platform_key;
    std::string url;
    std::string signature;
};

tl::expected<ReleaseManifest, std::string> parse_manifest(std::string_view body);

// The first of `keys` whose entry has both a url and a signature; the
// top-level pair, under the first key, for a manifest without platforms.
tl::expected<ReleaseTarget, std::string> select_target(const ReleaseManifest& manifest,
                                                       std::span<const std::string_view> keys);

}  // namespace velmora::update
