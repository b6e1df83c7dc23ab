/*
 * Reads a release manifest from JSON and picks the url and signature for this build.
 * parse_manifest takes the version from "version", or from "name" when that is absent or null, and
 * checks the format of pub_date without keeping it. It then reads either a "platforms" object of
 * per-key entries or, when there is none, a top-level url and signature, both of which must be
 * present. select_target walks the given keys in order over that result. Every error text begins
 * with "the release manifest".
 */
#include "update/manifest.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "support/json_text.hpp"
#include "support/rfc3339.hpp"

namespace velmora::update {
namespace {

using nlohmann::json;

tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected("the release manifest " + std::move(message));
}

// Absent and null both leave the value unset.
tl::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                    std::string_view key,
                                                                    std::string_view where) {
    // where follows the key in the message: key url with where " under linux-x86_64" gives "has a
    // url under linux-x86_64 that is not a text".
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return failure("has a " + std::string(key) + std::string(where) + " that is not a text");
    }
    return found->get<std::string>();
}

// Either field may be missing here; parse_manifest and select_target decide what a missing one
// means.
tl::expected<PlatformEntry, std::string> read_entry(const json& object, std::string_view where) {
    auto url = optional_text(object, "url", where);
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    auto signature = optional_text(object, "signature", where);
    if (!signature) {
        return tl::unexpected(std::move(signature.error()));
    }
    return PlatformEntry{std::move(*url), std::move(*signature)};
}

tl::expected<semver::Version, std::string> read_version(const json& manifest) {
    auto text = optional_text(manifest, "version", "");
    if (!text) {
        return tl::unexpected(std::move(text.error()));
    }
    // name is read only when version is absent or null. A version that is not a text fails without
    // trying name.
    if (!*text) {
        text = optional_text(manifest, "name", "");
        if (!text) {
            return tl::unexpected(std::move(text.error()));
        }
    }
    if (!*text) {
        return failure("has no version");
    }
    std::string_view written = **text;
    // Strips every leading v, so "vv1.2.3" becomes "1.2.3". A text of only v's becomes empty,
    // because npos is capped at the size.
    written.remove_prefix(std::min(written.find_first_not_of('v'), written.size()));
    auto version = semver::parse_version(written);
    if (!version) {
        return failure("has a version that does not parse: " + version.error());
    }
    return *version;
}

}  // namespace

tl::expected<ReleaseManifest, std::string> parse_manifest(std::string_view body) {
    const auto manifest = parse_json_text(body);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return failure("is not a JSON object");
    }
    ReleaseManifest release;
    auto version = read_version(manifest);
    if (!version) {
        return tl::unexpected(std::move(version.error()));
    }
    release.version = std::move(*version);

    auto published = optional_text(manifest, "pub_date", "");
    if (!published) {
        return tl::unexpected(std::move(published.error()));
    }
    // Checked but not kept in the result.
    if (*published && !parse_rfc3339_seconds(**published)) {
        return failure("has a pub_date that is not an RFC 3339 date");
    }

    const auto platforms = manifest.find("platforms");
    // A null platforms counts as absent. Entries that lack a url or a signature are kept, and
    // select_target passes over them. With platforms present, the top-level url and signature are
    // not read.
    if (platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return failure("has platforms that are not an object");
        }
        release.platforms.emplace();
        for (const auto& [key, value] : platforms->items()) {
            if (!value.is_object()) {
                return failure("has a platform entry " + key + " that is not an object");
            }
            auto entry = read_entry(value, " under " + key);
            if (!entry) {
                return tl::unexpected(std::move(entry.error()));
            }
            release.platforms->emplace(key, std::move(*entry));
        }
        return release;
    }
    auto top_level = read_entry(manifest, "");
    if (!top_level) {
        return tl::unexpected(std::move(top_level.error()));
    }
    if (!top_level->url || !top_level->signature) {
        return failure("has neither platforms nor a url and a signature");
    }
    release.top_level = std::move(*top_level);
    return release;
}

tl::expected<ReleaseTarget, std::string> select_target(const ReleaseManifest& manifest,
                                                       std::span<const std::string_view> keys) {
    if (keys.empty()) {
        return failure("cannot be matched to no platform");
    }
    if (!manifest.platforms) {
        // parse_manifest leaves platforms unset only when both top-level fields are present, and
        // these dereferences rely on that.
        return ReleaseTarget{std::string(keys.front()), *manifest.top_level.url,
                             *manifest.top_level.signature};
    }
    // Keys are tried in the caller's order; with platform_keys, linux-x86_64-app is preferred over
    // linux-x86_64.
    for (const auto key : keys) {
        const auto found = manifest.platforms->find(key);
        if (found != manifest.platforms->end() && found->second.url && found->second.signature) {
            return ReleaseTarget{std::string(key), *found->second.url, *found->second.signature};
        }
    }
    // Only the last key tried is named in the message.
    return failure("has no entry for " + std::string(keys.back()));
}

}  // namespace velmora::update
