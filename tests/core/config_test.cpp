#include "core/common/config.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Configuration, HoldsItsFixedValues) {
    auto config = build_configuration();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->identifier(), "velmora.desktop");
    EXPECT_EQ(config->package.product_name, "Velmora");
    EXPECT_EQ(semver::to_string(config->package.version), "1.1.0");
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

TEST(Configuration, VersionComparesAsTheUpdaterNeeds) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    EXPECT_TRUE(semver::is_newer(*semver::parse_version("1.1.1"), config->package.version));
    EXPECT_FALSE(semver::is_newer(*semver::parse_version("1.1.0"), config->package.version));
}

}  // namespace
}  // namespace velmora
