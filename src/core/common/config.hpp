#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/common/permissions.hpp"
#include "semver/semver.hpp"

namespace velmora {

struct PackageInfo {
    semver::Version version;
};

// The program's fixed description of itself, built once at start-up.
struct Configuration {
    nlohmann::json application;
    PackageInfo package;
    PermissionTable permissions;

    std::string_view identifier() const;
    // A service's entry by key, read as JSON; none for services without one.
    std::optional<nlohmann::json> service(std::string_view key) const;
};

tl::expected<Configuration, std::string> build_configuration();

}  // namespace velmora
