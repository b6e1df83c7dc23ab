/*
 * Tests manifest reading and target selection together. A local helper runs parse_manifest and
 * then select_target with platform_keys, and flattens the result into a version string, platform
 * key and URL, or into the first error text. One table lists bodies that must read, with what they
 * yield. The other lists bodies that must be refused, each matched by a fragment of its error.
 * Every failure message carries the body, so a broken case can be found among many.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::update {
namespace {

// Flattened outcome compared field by field; the version is held as text through
// semver::to_string, so cases name it in its normalised form.
struct Read {
    std::string version;
    std::string platform_key;
    std::string url;
};

// The version and the target the manifest gives, or its error text.
tl::expected<Read, std::string> read(std::string_view body) {
    auto manifest = parse_manifest(body);
    if (!manifest) {
        return tl::unexpected(manifest.error());
    }
    // Runs only on a manifest that parsed, so its errors, such as a missing platform entry, appear
    // only for bodies that got past parsing.
    auto target = select_target(*manifest, platform_keys);
    if (!target) {
        return tl::unexpected(target.error());
    }
    return Read{semver::to_string(manifest->version), target->platform_key, target->url};
}

TEST(Manifest, ReadsEveryAcceptedShape) {
    struct Case {
        std::string_view body;
        std::string version;
        std::string platform_key;
        std::string url;
    };
    // Cases two and three show that an -app entry without a signature, or with a null url, is
    // passed over for linux-x86_64. Cases four and five show a top-level url and signature pair
    // reported under linux-x86_64-app, and a name of v1.2.0 filling in for a missing version. Case
    // six shows that both leading v's are dropped ("vv2.0.0-rc.1+b.7" reads as "2.0.0-rc.1+b.7")
    // and that unknown fields such as notes are ignored. The last case shows version taking
    // precedence over name.
    const Case cases[] = {
        {R"({"version":"1.2.0","platforms":{"linux-x86_64-app":{"url":"https://a/app","signature":"s"},
            "linux-x86_64":{"url":"https://a/plain","signature":"s"}}})",
         "1.2.0", "linux-x86_64-app", "https://a/app"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64-app":{"url":"https://a/app"},
            "linux-x86_64":{"url":"https://a/plain","signature":"s"}}})",
         "1.2.0", "linux-x86_64", "https://a/plain"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64-app":{"signature":"s","url":null},
            "linux-x86_64":{"url":"https://a/plain","signature":"s"}}})",
         "1.2.0", "linux-x86_64", "https://a/plain"},
        {R"({"version":"1.2.0","url":"https://a/top","signature":"s"})", "1.2.0",
         "linux-x86_64-app", "https://a/top"},
        {R"({"name":"v1.2.0","url":"https://a/top","signature":"s"})", "1.2.0", "linux-x86_64-app",
         "https://a/top"},
        {R"({"version":"vv2.0.0-rc.1+b.7","url":"u","signature":"s","notes":{"any":1}})",
         "2.0.0-rc.1+b.7", "linux-x86_64-app", "u"},
        {R"({"version":"1.2.0","pub_date":"2026-12-16T10:00:00Z","url":"u","signature":"s"})",
         "1.2.0", "linux-x86_64-app", "u"},
        {R"({"version":"1.2.0","pub_date":null,"url":"u","signature":"s"})", "1.2.0",
         "linux-x86_64-app", "u"},
        {R"({"version":"1.2.0","name":"ignored","url":"u","signature":"s"})", "1.2.0",
         "linux-x86_64-app", "u"},
    };
    for (const auto& item : cases) {
        auto got = read(item.body);
        // ASSERT rather than EXPECT, because the field checks below dereference got, which holds a
        // value only on success.
        ASSERT_TRUE(got) << item.body << ": " << got.error();
        EXPECT_EQ(got->version, item.version) << item.body;
        EXPECT_EQ(got->platform_key, item.platform_key) << item.body;
        EXPECT_EQ(got->url, item.url) << item.body;
    }
}

TEST(Manifest, RefusesWhatDoesNotRead) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view body;
        std::string_view error;
    };
    // Errors are matched as substrings, so each expected text is a fragment. The fourth body is a
    // whole object followed by a NUL and junk; the sv literal keeps the bytes after the NUL in the
    // view, so trailing data must make the body unreadable. "1.2", an uppercase V and a leading
    // space all fail semver parsing. An -app entry lacking a url or signature, next to a plain
    // entry lacking the other, leaves no usable entry at all.
    const Case cases[] = {
        {"", "not a JSON object"},
        {"[]", "not a JSON object"},
        {R"({"version":"1.2.0",)", "not a JSON object"},
        {"{\"version\":\"1.2.0\",\"url\":\"u\",\"signature\":\"s\"}\0junk"sv, "not a JSON object"},
        {R"({"url":"u","signature":"s"})", "no version"},
        {R"({"version":7,"url":"u","signature":"s"})", "version that is not a text"},
        {R"({"version":"1.2","url":"u","signature":"s"})", "does not parse"},
        {R"({"version":"V1.2.0","url":"u","signature":"s"})", "does not parse"},
        {R"({"version":" 1.2.0","url":"u","signature":"s"})", "does not parse"},
        {R"({"version":"1.2.0","pub_date":"16 Dec 2026","url":"u","signature":"s"})",
         "not an RFC 3339 date"},
        {R"({"version":"1.2.0","pub_date":5,"url":"u","signature":"s"})", "not a text"},
        {R"({"version":"1.2.0","url":"u"})", "neither platforms nor a url and a signature"},
        {R"({"version":"1.2.0","signature":"s"})", "neither platforms nor a url and a signature"},
        {R"({"version":"1.2.0","url":5,"signature":"s"})", "url that is not a text"},
        {R"({"version":"1.2.0","platforms":[]})", "platforms that are not an object"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":"u"}})", "not an object"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"u","signature":1}}})",
         "signature under linux-x86_64 that is not a text"},
        {R"({"version":"1.2.0","platforms":{}})", "no entry for linux-x86_64"},
        {R"({"version":"1.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"},
            "linux-aarch64":{"url":"u","signature":"s"}}})",
         "no entry for linux-x86_64"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64-app":{"url":"u"},
            "linux-x86_64":{"signature":"s"}}})",
         "no entry for linux-x86_64"},
        // A top-level pair does not stand in for a missing platform entry.
        {R"({"version":"1.2.0","url":"u","signature":"s","platforms":{}})",
         "no entry for linux-x86_64"},
    };
    for (const auto& item : cases) {
        auto got = read(item.body);
        ASSERT_FALSE(got) << item.body;
        EXPECT_NE(got.error().find(item.error), std::string::npos)
            << item.body << ": " << got.error();
        // Refusals from parse_manifest and from select_target must both begin with this same
        // phrase.
        EXPECT_TRUE(got.error().starts_with("the release manifest ")) << got.error();
    }
}

}  // namespace
}  // namespace velmora::update
