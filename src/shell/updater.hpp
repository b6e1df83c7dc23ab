#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "semver/semver.hpp"

namespace velmora::shell {

// A newer release found by a check.
struct AvailableUpdate {
    semver::Version version;
    std::string platform_key;
    std::string url;
    // Base64 of the whole Minisign signature file.
    std::string signature;
};

// A downloaded package whose signature has been verified; released after the install.
class UpdatePackage {
  public:
    virtual ~UpdatePackage() = default;
};

// True when `release` is newer than `current`.
using VersionComparator =
    std::function<bool(const semver::Version& current, const semver::Version& release)>;

using DownloadChunk = std::function<void(std::size_t chunk_length)>;
using DownloadFinished = std::function<void()>;

// Blocking: used from a task of the runtime.
class UpdateChecker {
  public:
    virtual ~UpdateChecker() = default;
    // None when there is no newer release.
    virtual tl::expected<std::optional<AvailableUpdate>, std::string> check() = 0;
    virtual tl::expected<std::unique_ptr<UpdatePackage>, std::string> download(
        const AvailableUpdate& update, DownloadChunk on_chunk, DownloadFinished on_finish) = 0;
    virtual tl::expected<void, std::string> install(const AvailableUpdate& update,
                                                    UpdatePackage& package) = 0;
};

class UpdaterBuilder {
  public:
    virtual ~UpdaterBuilder() = default;
    virtual void set_version_comparator(VersionComparator comparator) = 0;
    virtual tl::expected<std::unique_ptr<UpdateChecker>, std::string> build() = 0;
};

// The update service: manifest, download, signature check and install of the
// program's own bundle.
class Updates {
  public:
    virtual ~Updates() = default;
    // `settings` is the configuration's "updater" entry (none when it has none).
    virtual std::unique_ptr<UpdaterBuilder> updater(std::optional<nlohmann::json> settings,
                                                    semver::Version current_version) = 0;
};

}  // namespace velmora::shell
