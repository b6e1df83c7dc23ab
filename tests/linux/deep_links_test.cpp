/*
 * Tests the GIO deep-link source: which program arguments count as links, and how opened links
 * reach a handler that is set later.
 */
#include <gtest/gtest.h>

#include "linux/gio.deep_links.hpp"

namespace velmora::linux_shell {
namespace {

using Links = std::vector<std::string>;

TEST(GioDeepLinks, LaunchLinksAreTheArgumentsOfTheProgramsSchemes) {
    const Links schemes{"velmora-desktop"};
    // The first argument is the program path and is skipped, even when it looks like a link.
    EXPECT_EQ(links_among({"velmora-desktop://auth/callback"}, schemes), Links{})
        << "the program path is never a link";
    // A link starts with one of the schemes, matched without regard to case, followed by a colon;
    // nothing need follow. A leading space, a longer scheme, a bare scheme name and other schemes
    // do not count.
    EXPECT_EQ(links_among({"/usr/bin/velmora-desktop", "--verbose", "velmora-desktop://a",
                           "VELMORA-Desktop:b", "velmora-desktop", "velmora-desktopx://c",
                           " velmora-desktop://d", "https://app.velmora.io", "velmora-desktop:"},
                          schemes),
              (Links{"velmora-desktop://a", "VELMORA-Desktop:b", "velmora-desktop:"}));
    EXPECT_EQ(links_among({"prog", "velmora-desktop://a"}, {}), Links{});
}

TEST(GioDeepLinks, TheLaunchLinksAreTheArgumentsOfTheSchemes) {
    auto links = make_gio_deep_links({"prog", "--flag"}, {"velmora-desktop"});
    EXPECT_TRUE(links->launch_links().empty());
    auto with_link = make_gio_deep_links({"prog", "velmora-desktop://x"}, {"velmora-desktop"});
    EXPECT_EQ(with_link->launch_links(), Links{"velmora-desktop://x"});
}

TEST(GioDeepLinks, LinksOpenedBeforeTheHandlerIsSetReachItInOrder) {
    auto links = make_gio_deep_links({"prog"}, {"velmora-desktop"});
    // Links delivered before a handler exists are kept. When the handler is set, they are handed
    // over batch by batch, before any later delivery.
    links->deliver({"a", "b"});
    links->deliver({"c"});
    std::vector<Links> seen;
    links->set_open_handler([&seen](const Links& opened) { seen.push_back(opened); });
    links->deliver({"d"});
    EXPECT_EQ(seen, (std::vector<Links>{{"a", "b"}, {"c"}, {"d"}}));
}

}  // namespace
}  // namespace velmora::linux_shell
