#include "core/common/config.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Configuration, VersionComparesAsTheUpdaterNeeds) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    EXPECT_TRUE(semver::is_newer(*semver::parse_version("1.1.1"), config->package.version));
    EXPECT_FALSE(semver::is_newer(*semver::parse_version("1.1.0"), config->package.version));
}

}  // namespace
}  // namespace velmora
