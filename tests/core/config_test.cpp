#include "core/common/config.hpp"

#include <gtest/gtest.h>

#include "core/common/version.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/window/main_window.hpp"

namespace velmora {
namespace {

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
