/*
 * Builds the Configuration from embedded sources by parsing the application JSON, then its version
 * string, then the permission table rooted at the app origin. A parse failure at any step becomes
 * an error string. JSON access errors thrown by at() or get(), such as a missing key or a wrong
 * type, are caught and reported as a malformed configuration.
 */
#include "core/common/config.hpp"

#include "core/common/config_sources.hpp"
#include "core/common/origin.hpp"

namespace velmora {

std::string_view Configuration::identifier() const {
    // The identifier is not checked when building, so a missing or non-string identifier throws
    // here.
    return application.at("identifier").get_ref<const std::string&>();
}

std::optional<nlohmann::json> Configuration::service(std::string_view key) const {
    const auto& services = application.at("services");
    // A missing "services" object throws; a missing key gives nullopt, and a found entry is
    // returned as a JSON copy.
    auto found = services.find(key);
    if (found == services.end()) {
        return std::nullopt;
    }
    return *found;
}

tl::expected<Configuration, std::string> build_configuration() {
    // Parsing with exceptions off yields a discarded value instead of throwing.
    auto application = nlohmann::json::parse(config_sources::application, nullptr, false);
    if (application.is_discarded()) {
        return tl::unexpected(std::string("the application configuration is not JSON"));
    }
    try {
        auto version = semver::parse_version(application.at("version").get<std::string>());
        if (!version) {
            return tl::unexpected("the version does not parse: " + version.error());
        }
        PackageInfo info{*version};
        auto permissions =
            build_permission_table(config_sources::permissions, origin::app_origin());
        if (!permissions) {
            return tl::unexpected(permissions.error());
        }
        return Configuration{std::move(application), std::move(info), *std::move(permissions)};
    } catch (const nlohmann::json::exception& error) {
        return tl::unexpected(std::string("malformed application configuration: ") + error.what());
    }
}

}  // namespace velmora
