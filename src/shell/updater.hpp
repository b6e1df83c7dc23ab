#pragma once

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
    std::string url;
    // Base64 of the whole Minisign signature file.
    std::string signature;
};

// A downloaded package whose signature has been verified; released after the install.
class UpdatePackage {
  public:
    virtual ~UpdatePackage() = default;
};

// Blocking: used from a task of the runtime.
class UpdateChecker {
  public:
    virtual ~UpdateChecker() = default;
    // None when there is no release newer than the running one.
    virtual tl::expected<std::optional<AvailableUpdate>, std::string> check() = 0;
    virtual tl::expected<std::unique_ptr<UpdatePackage>, std::string> download(
        const AvailableUpdate& update) = 0;
    virtual tl::expected<void, std::string> install(UpdatePackage& package) = 0;
};

// The update service: manifest, download, signature check and install of the
// program's own bundle.
class Updates {
  public:
    virtual ~Updates() = default;
    // `settings` is the configuration's "updater" entry (none when it has none).
    virtual tl::expected<std::unique_ptr<UpdateChecker>, std::string> checker(
        const std::optional<nlohmann::json>& settings, const semver::Version& current_version) = 0;
};

}  // namespace velmora::shell
