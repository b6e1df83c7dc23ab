// The fakes of every platform service, built with the interfaces they stand for.
#include <gtest/gtest.h>

#include "fakes/fake_audio.hpp"
#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_deep_links.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/fake_keyboard.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "shell/app.hpp"

namespace velmora {
namespace {

// Lookup is keyed by the type named in manage<>, not by the object's own type. The fake is found
// as Tray and is the same pointer, while an unregistered interface or the concrete fake type gives
// nullptr.
TEST(Services, AreFoundByTheInterfaceTheyWereRegisteredAs) {
    shell::ServiceRegistry services;
    auto tray = std::make_shared<testing::FakeTray>();
    services.manage<shell::Tray>(tray);
    services.manage<shell::Clipboard>(std::make_shared<testing::FakeClipboard>());
    EXPECT_EQ(services.get<shell::Tray>(), tray);
    EXPECT_NE(services.get<shell::Clipboard>(), nullptr);
    EXPECT_EQ(services.get<shell::Keyboard>(), nullptr);
    EXPECT_EQ(services.get<testing::FakeTray>(), nullptr) << "only by interface";
}

}  // namespace
}  // namespace velmora
