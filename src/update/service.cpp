/*
 * Builds the application's update service. Service reads the updater settings and makes a Checker
 * holding the endpoint, the release key text, the current version, the bundle path and two HTTPS
 * clients. The calls go check, then download, then install. check fetches the release manifest and
 * reports a newer version's package URL and signature. download parses key and signature, streams
 * the package into a file made from the bundle path, and verifies it. install accepts only a
 * package that download returned and passes its descriptor to install_bundle.
 */
#include "update/service.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "update/bundle.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace velmora::update {
namespace {

using nlohmann::json;

// The manifest body is held in memory, so it gets a 1 MiB limit and a shorter timeout than the
// package.
constexpr std::size_t manifest_limit = std::size_t{1} << 20;
constexpr auto manifest_timeout = std::chrono::seconds(30);
// A package streams to disk, so memory stays flat; these only end a download
// that never finishes or would fill the disk.
constexpr std::size_t package_limit = std::size_t{4} << 30;
constexpr auto package_timeout = std::chrono::minutes(30);
// Release hosts behind a CDN redirect the download. The package is checked by
// its signature wherever it came from, so following a few https redirects is
// safe; the manifest, which is not signed, is taken only from the endpoint.
constexpr int package_redirects = 5;

tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected(std::move(message));
}

// Any 2xx counts as success. check handles 204 separately before this test.
bool is_success(int status) {
    return status >= 200 && status < 300;
}

// Owns the package file once it has been verified. install gets it back by dynamic_cast, so
// package objects from anywhere else are refused.
class DownloadedPackage final : public shell::UpdatePackage {
  public:
    explicit DownloadedPackage(FileDescriptor package_file) : file(std::move(package_file)) {}
    FileDescriptor file;
};

// write may store fewer bytes than asked, so the loop advances by what was written and retries on
// EINTR. Any other error ends the download with errno's message.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("cannot store the package: " + std::generic_category().message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Only the first endpoint is kept. pubkey stays as base64 text and is parsed only when a download
// starts.
struct Settings {
    std::string endpoint;
    std::string pubkey;
};

// Requires an object with a non-empty endpoints array whose first element is a string, and a
// string pubkey. Later endpoints are neither used nor type-checked.
tl::expected<Settings, std::string> read_settings(const std::optional<json>& entry) {
    if (!entry || !entry->is_object()) {
        return failure("invalid update settings: no updater entry");
    }
    const auto endpoints = entry->find("endpoints");
    if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty() ||
        !endpoints->front().is_string()) {
        return failure("invalid update settings: no update endpoint");
    }
    const auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end() || !pubkey->is_string()) {
        return failure("invalid update settings: no release signing key");
    }
    return Settings{endpoints->front().get<std::string>(), pubkey->get<std::string>()};
}

class Checker final : public shell::UpdateChecker {
  public:
    Checker(Settings settings, semver::Version current, std::filesystem::path bundle,
            std::unique_ptr<shell::HttpsClient> manifest_client,
            std::unique_ptr<shell::HttpsClient> package_client)
        : settings_(std::move(settings)),
          current_(std::move(current)),
          bundle_(std::move(bundle)),
          manifest_client_(std::move(manifest_client)),
          package_client_(std::move(package_client)) {}

    tl::expected<std::optional<shell::AvailableUpdate>, std::string> check() override {
        shell::HttpsRequest request;
        request.url = settings_.endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.body_limit = manifest_limit;
        auto response = manifest_client_->send(request);
        if (!response) {
            return failure("cannot fetch the release manifest: " + response.error().message);
        }
        // 204 from the endpoint means no update, without any manifest to parse.
        if (response->status == 204) {
            return std::nullopt;
        }
        if (!is_success(response->status)) {
            return failure("the update endpoint answered with status " +
                           std::to_string(response->status));
        }
        auto manifest = parse_manifest(response->body);
        if (!manifest) {
            return tl::unexpected(std::move(manifest.error()));
        }
        // Looked up whatever the version, so a manifest unusable here always shows.
        auto target = select_target(*manifest, platform_keys);
        if (!target) {
            return tl::unexpected(std::move(target.error()));
        }
        // A manifest version equal to or older than the running one also gives no update.
        if (!semver::is_newer(manifest->version, current_)) {
            return std::nullopt;
        }
        return shell::AvailableUpdate{std::move(manifest->version), std::move(target->url),
                                      std::move(target->signature)};
    }

    tl::expected<std::unique_ptr<shell::UpdatePackage>, std::string> download(
        const shell::AvailableUpdate& update) override {
        // A signature or key that cannot be read fails before anything is fetched.
        auto key = parse_public_key_base64(settings_.pubkey);
        if (!key) {
            return tl::unexpected(std::move(key.error()));
        }
        auto signature = parse_signature_base64(update.signature);
        if (!signature) {
            return tl::unexpected(std::move(signature.error()));
        }
        // The file is made before the request, so the body has somewhere to go as it arrives.
        auto file = create_download_file(bundle_);
        if (!file) {
            return failure("cannot download the update: " + file.error());
        }
        shell::HttpsRequest request;
        request.url = update.url;
        request.body_limit = package_limit;
        const int fd = file->get();
        // The sink captures the raw descriptor. file stays in scope past send, so the descriptor
        // stays open for every piece. A failed write returns its error through the sink.
        request.body_sink = [fd](std::string_view piece) { return write_all(fd, piece); };
        auto response = package_client_->send(request);
        if (!response) {
            return failure("cannot download the update: " + response.error().message);
        }
        if (!is_success(response->status)) {
            return failure("the update download answered with status " +
                           std::to_string(response->status));
        }
        // verify_file reads from offset 0, so the write position left at the end of the file does
        // not affect it.
        if (auto verified = verify_file(fd, *signature, *key); !verified) {
            return failure("the update package is refused: " + verified.error());
        }
        // The file leaves download only after verification, moved into the package object.
        return std::make_unique<DownloadedPackage>(*std::move(file));
    }

    tl::expected<void, std::string> install(shell::UpdatePackage& package) override {
        auto* downloaded = dynamic_cast<DownloadedPackage*>(&package);
        if (downloaded == nullptr) {
            return failure("the package was not downloaded by this service");
        }
        // The package keeps ownership of the file; install_bundle receives only the descriptor.
        if (auto installed = install_bundle(downloaded->file.get(), bundle_); !installed) {
            return failure("cannot install the update: " + installed.error());
        }
        return {};
    }

  private:
    Settings settings_;
    semver::Version current_;
    std::filesystem::path bundle_;
    std::unique_ptr<shell::HttpsClient> manifest_client_;
    std::unique_ptr<shell::HttpsClient> package_client_;
};

// Each checker call re-reads the settings and locates the bundle again, so each checker reflects
// the entry it was given.
class Service final : public shell::Updates {
  public:
    Service(std::shared_ptr<shell::Https> https, BundleLocator locate_bundle)
        : https_(std::move(https)), locate_bundle_(std::move(locate_bundle)) {}

    tl::expected<std::unique_ptr<shell::UpdateChecker>, std::string> checker(
        const std::optional<json>& entry, const semver::Version& current) override {
        auto settings = read_settings(entry);
        if (!settings) {
            return tl::unexpected(std::move(settings.error()));
        }
        auto bundle = locate_bundle_();
        if (!bundle) {
            return tl::unexpected(std::move(bundle.error()));
        }
        // https_ is checked after the settings and the bundle, so their errors are reported first.
        if (!https_) {
            return failure("no HTTPS client is available");
        }
        const auto user_agent = "velmora-desktop/" + semver::to_string(current);
        auto manifest_client = https_->make_client({user_agent, manifest_timeout, true});
        // The package client differs from the manifest client by its longer timeout and its
        // redirect allowance.
        auto package_client =
            https_->make_client({user_agent, package_timeout, true, package_redirects});
        if (!manifest_client || !package_client) {
            // When both fail, the manifest client's error is shown, because the package error is
            // chosen only if the manifest client succeeded.
            return failure("cannot make an HTTPS client: " +
                           (manifest_client ? package_client.error() : manifest_client.error()));
        }
        return std::make_unique<Checker>(*std::move(settings), current, *std::move(bundle),
                                         *std::move(manifest_client), *std::move(package_client));
    }

  private:
    std::shared_ptr<shell::Https> https_;
    BundleLocator locate_bundle_;
};

}  // namespace

// Nothing is checked here. A null https first shows as an error from checker.
std::shared_ptr<shell::Updates> make_update_service(std::shared_ptr<shell::Https> https,
                                                    BundleLocator locate_bundle) {
    return std::make_shared<Service>(std::move(https), std::move(locate_bundle));
}

}  // namespace velmora::update
