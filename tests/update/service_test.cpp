/*
 * Tests the update service end to end against a fake HTTPS client whose answers come from an
 * in-memory map of URL to body. The setup is a tarball package signed with a fresh minisign key
 * and an installed bundle to replace. A checker is built from settings JSON and the running
 * version 1.1.0. check fetches the manifest and yields an update only for a newer release,
 * download streams and verifies the package, and install replaces the bundle. Other tests cover
 * no-update and error answers, bad signatures that must leave the directory untouched, settings
 * refused before any request, and a missing package.
 */
#include "update/service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakes/fake_https.hpp"
#include "update_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttps;
using testing::MinisignKeys;
using testing::TempDir;
using testing::write_file;

// The manifest served here points its single linux-x86_64 entry at package_url.
constexpr char endpoint[] = "https://releases.test/desktop/latest.json";
constexpr char package_url[] = "https://releases.test/velmora-1.2.0.tar.gz";

// A release 1.2.0 package signed with a fresh key, a bundle 1.1.0 to replace,
// and a service whose HTTPS answers come from `files` by URL.
struct UpdateFixture : ::testing::Test {
    // Lays out the installed bundle, with a marker file and an executable bin file, then builds a
    // 1.2.0 package tarball. The tarball's bytes are served at package_url, and its minisign
    // signature file is kept base64-encoded, as a manifest carries it.
    void SetUp() override {
        ASSERT_TRUE(testing::have_minisign()) << "minisign is not installed";
        ASSERT_TRUE(keys.generated());
        bundle = dir.path() / "velmora";
        write_file(bundle / "velmora-desktop.bundle", "velmora-desktop\n");
        write_file(bundle / "bin/velmora-desktop", "old", fs::perms::owner_all);
        testing::write_tarball(dir.path() / "package.tar.gz",
                               testing::bundle_entries("velmora-desktop-1.2.0", "1.2.0"));
        files[package_url] = testing::read_file(dir.path() / "package.tar.gz");
        signature = base64_encode(keys.sign(dir.path() / "package.tar.gz"));
        // Unknown URLs get 404 whatever status holds; known ones get the fixture's status, so a
        // test sets status before checking. With a body sink, the body is streamed and the
        // response body is left empty; without one, it is returned whole.
        https->answer = [this](const shell::HttpsRequest& request)
            -> tl::expected<shell::HttpsResponse, shell::HttpsError> {
            const auto found = files.find(request.url);
            if (found == files.end()) {
                return shell::HttpsResponse{404, ""};
            }
            if (request.body_sink) {
                // Several pieces, as a network delivers them.
                std::string_view body = found->second;
                while (!body.empty()) {
                    // Pieces of at most 1000 bytes; the last may be shorter.
                    const auto piece = body.substr(0, 1000);
                    // A sink that refuses a piece ends the transfer with a body-kind error
                    // carrying the sink's text.
                    if (auto stored = request.body_sink(piece); !stored) {
                        return tl::unexpected(
                            shell::HttpsError{shell::HttpsError::Kind::body, stored.error()});
                    }
                    body.remove_prefix(piece.size());
                }
                return shell::HttpsResponse{status, ""};
            }
            return shell::HttpsResponse{status, found->second};
        };
    }

    // Replaces the endpoint body with a manifest holding one platform entry, which points at
    // package_url with the given signature. The version is written as given, so "v1.2.0" exercises
    // the accepted prefix.
    void serve_manifest(const std::string& version, const std::string& entry_signature) {
        files[endpoint] =
            nlohmann::json{
                {"version", version},
                {"platforms",
                 {{"linux-x86_64", {{"url", package_url}, {"signature", entry_signature}}}}},
            }
                .dump();
    }

    // endpoints and pubkey are the parts the build refuses when they are missing or wrong. A
    // windows section is added as well, and the checker still builds with it.
    nlohmann::json settings(const std::string& key) const {
        return {
            {"endpoints", {endpoint}}, {"pubkey", key}, {"windows", {{"installMode", "passive"}}}};
    }

    // Builds a fresh service on each call, with the bundle locator returning the fixture's bundle
    // and the running version fixed at 1.1.0. A build failure is recorded as a test failure and
    // yields nullptr.
    std::unique_ptr<shell::UpdateChecker> checker(std::optional<nlohmann::json> entry) {
        auto service = make_update_service(
            https, [this] { return tl::expected<fs::path, std::string>(bundle); });
        auto built = service->checker(entry, *semver::parse_version("1.1.0"));
        EXPECT_TRUE(built) << built.error();
        return built ? *std::move(built) : nullptr;
    }

    TempDir dir;
    MinisignKeys keys;
    fs::path bundle;
    std::string signature;
    int status = 200;
    std::map<std::string, std::string> files;
    std::shared_ptr<FakeHttps> https = std::make_shared<FakeHttps>();
};

TEST_F(UpdateFixture, DownloadsVerifiesAndInstallsANewerRelease) {
    serve_manifest("v1.2.0", signature);
    auto updates = checker(settings(keys.public_base64()));
    auto update = updates->check();
    // check returns an error or an optional update, so both layers must hold a value for an update
    // to be offered.
    ASSERT_TRUE(update && *update) << (update ? "no update" : update.error());
    EXPECT_EQ(semver::to_string((*update)->version), "1.2.0");
    EXPECT_EQ((*update)->url, package_url);
    auto package = updates->download(**update);
    ASSERT_TRUE(package) << package.error();
    // The manifest is read whole but bounded; the package streams to disk.
    const auto sent = https->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.url, endpoint);
    EXPECT_FALSE(sent[0].request.body_sink);
    // At most 1 MiB for the manifest body.
    EXPECT_LE(sent[0].request.body_limit, std::size_t{1} << 20);
    EXPECT_TRUE(sent[0].options.https_only);
    // Only the signed package may come through a redirect, and through few.
    EXPECT_EQ(sent[0].options.max_redirects, 0);
    EXPECT_EQ(sent[1].request.url, package_url);
    EXPECT_TRUE(sent[1].request.body_sink);
    EXPECT_TRUE(sent[1].options.https_only);
    EXPECT_GT(sent[1].options.max_redirects, 0);
    EXPECT_LE(sent[1].options.max_redirects, 10);
    auto installed = updates->install(**package);
    ASSERT_TRUE(installed) << installed.error();
    // The version file comes from the package entries built in SetUp, so its content shows that
    // install replaced the old bundle.
    EXPECT_EQ(testing::read_file(bundle / "share/velmora-desktop/version"), "1.2.0");
}

TEST_F(UpdateFixture, CheckAnswersNoUpdateOrAnError) {
    struct Case {
        std::string name;
        int status;
        std::optional<std::string> manifest;
        std::optional<std::string> error;
    };
    const std::string good_entry = R"("platforms":{"linux-x86_64":{"url":"u","signature":"s"}})";
    // A manifest with the same version, an older one or a pre-release of 1.1.0 means no update,
    // not an error; 204 with an empty body means no update too. Any other non-200 status, a 302
    // included, is an error naming the status. An older manifest without this platform is still an
    // error, so a missing entry is reported even when no update would follow.
    const Case cases[] = {
        {"no content", 204, "", std::nullopt},
        {"same version", 200, R"({"version":"1.1.0",)" + good_entry + "}", std::nullopt},
        {"older version", 200, R"({"version":"1.0.9",)" + good_entry + "}", std::nullopt},
        {"pre-release of ours", 200, R"({"version":"1.1.0-rc.1",)" + good_entry + "}",
         std::nullopt},
        {"server error", 500, "{}", "answered with status 500"},
        {"not found", 404, std::nullopt, "answered with status 404"},
        {"redirect", 302, "", "answered with status 302"},
        {"unreadable", 200, "<html>", "not a JSON object"},
        {"older without this platform", 200,
         R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
         "no entry for linux-x86_64"},
    };
    for (const auto& item : cases) {
        // status and the endpoint body are fixture state that the fake answer reads, so each case
        // resets both before building a new checker.
        status = item.status;
        files.erase(endpoint);
        if (item.manifest) {
            files[endpoint] = *item.manifest;
        }
        auto update = checker(settings(keys.public_base64()))->check();
        if (item.error) {
            ASSERT_FALSE(update) << item.name;
            EXPECT_NE(update.error().find(*item.error), std::string::npos)
                << item.name << ": " << update.error();
        } else {
            ASSERT_TRUE(update) << item.name << ": " << update.error();
            EXPECT_FALSE(*update) << item.name;
        }
    }
}

TEST_F(UpdateFixture, ABadSignatureNeverReachesTheInstall) {
    MinisignKeys other;
    ASSERT_TRUE(other.generated());
    // Taken before any case: a failed download must leave no file behind anywhere in the
    // directory, the bundle included.
    const auto before = testing::snapshot(dir.path());
    struct Case {
        std::string name;
        std::string key;
        std::string signature;
        std::string error;
    };
    const Case cases[] = {
        {"another key", other.public_base64(), signature, "another key"},
        {"signature of another file", keys.public_base64(),
         [&] {
             // The helper file is removed again right after signing, so it does not show up as a
             // difference from the snapshot.
             write_file(dir.path() / "other", "other");
             auto text = base64_encode(keys.sign(dir.path() / "other"));
             fs::remove(dir.path() / "other");
             return text;
         }(),
         "does not verify"},
        {"malformed key", "UkVQTEFDRQ==", signature, "not a minisign public key"},
        {"signature not base64", keys.public_base64(), "%%%", "not base64"},
    };
    for (const auto& item : cases) {
        serve_manifest("1.2.0", item.signature);
        auto updates = checker(settings(item.key));
        auto update = updates->check();
        // Even a malformed key or an unreadable signature passes check, so those are judged only
        // when downloading.
        ASSERT_TRUE(update && *update) << item.name;
        // Counted after check, so only requests made by download are compared.
        const auto requests_before = https->sent().size();
        auto package = updates->download(**update);
        ASSERT_FALSE(package) << item.name;
        // Key and signature parse failures must stop download before the package is requested.
        if (item.error == "not base64" || item.error == "not a minisign public key") {
            EXPECT_EQ(https->sent().size(), requests_before) << item.name << ": fetched anyway";
        }
        EXPECT_NE(package.error().find(item.error), std::string::npos)
            << item.name << ": " << package.error();
        EXPECT_EQ(testing::snapshot(dir.path()), before) << item.name;
    }
}

TEST_F(UpdateFixture, BuildRefusesUnusableSettingsBeforeAnyRequest) {
    // No settings, a non-object, missing endpoints, an empty endpoint list, a non-text endpoint
    // and a missing pubkey must each be refused.
    const std::optional<nlohmann::json> entries[] = {
        std::nullopt,
        nlohmann::json::array(),
        nlohmann::json{{"pubkey", "k"}},
        nlohmann::json{{"endpoints", nlohmann::json::array()}, {"pubkey", "k"}},
        nlohmann::json{{"endpoints", {5}}, {"pubkey", "k"}},
        nlohmann::json{{"endpoints", {endpoint}}},
    };
    for (const auto& entry : entries) {
        auto service = make_update_service(
            https, [this] { return tl::expected<fs::path, std::string>(bundle); });
        auto built = service->checker(entry, {});
        ASSERT_FALSE(built) << (entry ? entry->dump() : "none");
        EXPECT_TRUE(built.error().starts_with("invalid update settings")) << built.error();
    }
    // The settings here are usable, so the refusal comes from the bundle locator, whose error text
    // must pass through unchanged.
    auto service = make_update_service(
        https, [] { return tl::expected<fs::path, std::string>(tl::unexpect, "no bundle here"); });
    auto built = service->checker(settings("k"), {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "no bundle here");
    // No build above, the one with usable settings included, sends a request: building a checker
    // never touches the network.
    EXPECT_TRUE(https->sent().empty());
}

TEST_F(UpdateFixture, AFailedDownloadIsAnError) {
    serve_manifest("1.2.0", signature);
    auto updates = checker(settings(keys.public_base64()));
    auto update = updates->check();
    ASSERT_TRUE(update && *update);
    // Removed after check, so the manifest still reads but the package request gets the fake's
    // 404.
    files.erase(package_url);
    auto package = updates->download(**update);
    ASSERT_FALSE(package);
    EXPECT_NE(package.error().find("status 404"), std::string::npos) << package.error();
}

}  // namespace
}  // namespace velmora::update
