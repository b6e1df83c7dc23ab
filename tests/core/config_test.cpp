#include "core/config.hpp"

#include <gtest/gtest.h>

#include "core/main_window.hpp"
#include "core/native_auth.hpp"
#include "core/version.hpp"

namespace velmora {
namespace {

TEST(Configuration, HoldsItsFixedValues) {
    auto config = build_configuration();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->identifier(), "velmora.desktop");
    EXPECT_EQ(config->package.product_name, "Velmora");
    EXPECT_EQ(semver::to_string(config->package.version), version);
    EXPECT_EQ(config->package.package_name, "velmora-desktop");
    EXPECT_EQ(config->package.description, "Velmora desktop app");
    EXPECT_EQ(config->package.authors, "");
    EXPECT_TRUE(config->application["app"]["windows"].empty());

    auto deep_link = config->service("deep-link");
    ASSERT_TRUE(deep_link);
    EXPECT_EQ((*deep_link)["desktop"]["schemes"], nlohmann::json::array({"velmora-desktop"}));
    auto updater = config->service("updater");
    ASSERT_TRUE(updater);
    std::vector<std::string> keys;
    for (const auto& [key, value] : updater->items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    EXPECT_EQ((*updater)["endpoints"],
              nlohmann::json::array({"https://releases.velmora.io/desktop/latest.json"}));
    EXPECT_TRUE((*updater)["pubkey"].is_string());
    EXPECT_EQ((*updater)["windows"]["installMode"], "passive");
    EXPECT_FALSE(config->service("opener"));
}

// The update check, both user agents and the bundle read the one version, so
// a release never reports one and installs another.
TEST(Configuration, EveryUseOfTheVersionIsTheProjects) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    const auto current = semver::to_string(config->package.version);
    EXPECT_EQ(current, VELMORA_VERSION);
    EXPECT_EQ(std::string(native_auth::user_agent), "VelmoraDesktop/" + current);
    EXPECT_TRUE(std::string_view(main_window::user_agent).ends_with(" VelmoraDesktop/" + current))
        << main_window::user_agent;
}

TEST(Configuration, VersionComparesAsTheUpdaterNeeds) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    EXPECT_TRUE(semver::is_newer(*semver::parse_version("1.1.1"), config->package.version));
    EXPECT_FALSE(semver::is_newer(*semver::parse_version("1.1.0"), config->package.version));
}

}  // namespace
}  // namespace velmora
