/*
 * Tests how links reach the program: each link is checked against the sign-in callback form and is
 * either logged as ignored or handed to the sign-in state. With no flow started, that state logs
 * the fact and brings the main window forward. The fixture builds one deeplink::Context from a
 * fake app, a fake link source, a fake HTTPS client and cookies, and each test reads the captured
 * log and the main window's recorded requests. Setup routes launch links before links opened
 * later, and route_arguments picks links out of a second launch's arguments. With a flow pending,
 * an accepted code goes out in a redemption request.
 */
#include "core/sign_in/deeplink.hpp"

#include <gtest/gtest.h>

#include "core/common/external_open.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_deep_links.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "fakes/gate.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using testing::FakeApp;

// A 64-character lowercase hex code, the length the router accepts; the cases below refuse 63 or
// 65 characters.
const std::string hex(64, 'a');
// A callback link that every test expects to be accepted.
const std::string callback = "velmora-desktop://auth/callback?code=" + hex;
// The two log lines the tests compare against: a link the router refused, and an accepted callback
// that arrived while no sign-in flow was pending.
constexpr char ignored[] = "[deep-link] ignored a link outside the sign-in callback";
constexpr char no_flow[] = "[native-auth] ignored a sign-in callback with no flow in progress";

// Sign-in state and a main window; with no flow pending, an accepted link
// shows as the "no flow" line and the main window brought forward.
struct DeepLinks : ::testing::Test {
    // Creates the main window so an accepted link has a window to show and focus; main keeps the
    // fake so its requests can be read.
    DeepLinks() {
        shell::WindowSpec spec;
        spec.label = main_window::label;
        EXPECT_TRUE(app.create_window(spec));
        main = app.fake_window(main_window::label);
    }

    // Gives background tasks up to 30 seconds and fails the test if any of them had to be left
    // running.
    ~DeepLinks() override {
        EXPECT_EQ(app.task_runtime.shutdown(std::chrono::seconds(30)).detached, 0u);
    }

    FakeApp app;
    std::shared_ptr<native_auth::NativeAuth> auth = std::make_shared<native_auth::NativeAuth>();
    std::shared_ptr<testing::FakeDeepLinks> links = std::make_shared<testing::FakeDeepLinks>();
    std::shared_ptr<testing::FakeHttps> https = std::make_shared<testing::FakeHttps>();
    std::shared_ptr<testing::FakeWindow> main;
    testing::FakeCookies cookies;
    ExternalOpenLimit open_limit;
    // The inner braces build the sign-in context, with its own external-open context and the
    // callback URL for the scheme; the last brace lists the schemes treated as the program's
    // links.
    deeplink::Context context{app,
                              *links,
                              {app,
                               app.runtime(),
                               app.clock(),
                               *auth,
                               *https,
                               cookies,
                               {app, open_limit, app.clock()},
                               native_auth::callback_url_for("velmora-desktop")},
                              {"velmora-desktop"}};
};

// Scheme case is ignored, but host, path, key and port are compared exactly. The first code
// parameter decides, percent-escapes are decoded before the check, and the code must be exactly 64
// hex digits in either case, with nothing after it and no fragment, user info or port number.
TEST_F(DeepLinks, OnlyTheSignInCallbackWithAWellFormedCodeIsAccepted) {
    const std::string upper(64, 'F');
    // The same code with its first two digits percent-escaped; it is accepted, so decoding comes
    // before the hex check.
    const std::string escaped = "%61%61" + hex.substr(2);
    const std::vector<std::pair<std::string, bool>> cases{
        {callback, true},
        {"VELMORA-DESKTOP://auth/callback?code=" + hex, true},
        {"velmora-desktop://auth/callback?code=" + upper, true},
        {"velmora-desktop://auth/callback?state=x&code=" + hex + "&code=zz", true},
        {"velmora-desktop://auth/callback?code=" + escaped, true},
        {"velmora-desktop://auth/callback?c%6Fde=" + hex, true},
        {"velmora-desktop://auth:/callback?code=" + hex, true},
        {"velmora-desktop://Auth/callback?code=" + hex, false},
        {"velmora-desktop://AUTH/callback?code=" + hex, false},
        {"velmora-desktop://auth/callback/?code=" + hex, false},
        {"velmora-desktop://auth/callback/x?code=" + hex, false},
        {"velmora-desktop://auth/Callback?code=" + hex, false},
        {"velmora-desktop://auth:443/callback?code=" + hex, false},
        {"velmora-desktop://user@auth/callback?code=" + hex, false},
        {"velmora-desktop://:pw@auth/callback?code=" + hex, false},
        {"velmora-desktop://auth/callback?code=" + hex + "#", false},
        {"velmora-desktop://auth/callback?code=" + hex + "#x", false},
        {"velmora-desktop://auth/callback?code=zz&code=" + hex, false},
        {"velmora-desktop://auth/callback?code=" + hex.substr(1), false},
        {"velmora-desktop://auth/callback?code=" + hex + "a", false},
        {"velmora-desktop://auth/callback?code=" + hex.substr(1) + "g", false},
        {"velmora-desktop://auth/callback?code=" + hex.substr(1) + "+", false},
        {"velmora-desktop://auth/callback?code=" + hex.substr(1) + "%20", false},
        {"velmora-desktop://auth/callback?Code=" + hex, false},
        {"velmora-desktop://auth/callback", false},
        {"velmora-desktop://other/callback?code=" + hex, false},
        {"velmora-desktop:auth/callback?code=" + hex, false},
        {"https://auth/callback?code=" + hex, false},
        {"velmora-desktop://auth/callback?code=" + hex + "\xFF", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [link, accepted] : cases) {
        // A fresh log capture for each case, and earlier window requests are drained, so each case
        // is judged only by what its own route call did.
        ScopedLogCapture log;
        (void)main->taken_requests();
        deeplink::route(context, link);
        if (accepted) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{no_flow}) << link;
            EXPECT_EQ(main->taken_requests(), (std::vector<std::string>{"show", "set_focus"}))
                << link;
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{ignored}) << link;
            EXPECT_TRUE(main->taken_requests().empty()) << link;
        }
    }
    // No case redeemed anything, because no flow was ever started.
    EXPECT_TRUE(https->sent().empty());
}

TEST_F(DeepLinks, AnAcceptedCallbackWithAFlowPendingIsRedeemed) {
    // Starts a flow with a 900-second lifetime, so the accepted callback below is redeemed instead
    // of being logged as having no flow.
    auth->start(app.clock(), "VERIFIER", std::chrono::seconds(900));
    testing::Gate<30> answered;
    // The service answers 500 and opens the gate, so the test can wait for the request made on a
    // background task.
    https->answer = [&answered](const shell::HttpsRequest&) {
        answered.open();
        return shell::HttpsResponse{500, ""};
    };
    ScopedLogCapture log;
    deeplink::route(context, "velmora-desktop://auth/callback?code=" + std::string(64, 'B'));
    ASSERT_TRUE(answered.wait());
    // Shutdown waits for the redeeming task to finish logging before the log is read.
    ASSERT_EQ(app.task_runtime.shutdown(std::chrono::seconds(30)).detached, 0u);
    auto sent = https->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The uppercase code from the link is carried in the request body.
    EXPECT_NE(sent[0].request.body.find(std::string(64, 'B')), std::string::npos);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[native-auth] handoff could not be redeemed: auth-service "
                                       "answered 500 Internal Server Error"});
}

TEST_F(DeepLinks, LaunchLinksAndOpenedLinksAreRoutedInOrder) {
    // Setup routes the launch links in order before any link opened later; opened links are then
    // routed in the order given.
    links->launch = std::vector<std::string>{"velmora-desktop://x", callback};
    ScopedLogCapture log;
    ASSERT_TRUE(deeplink::setup(context));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ignored, no_flow}));
    links->open({callback, "velmora-desktop://y", callback});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ignored, no_flow, no_flow, ignored, no_flow}));
}

// With no launch links, setup logs nothing and still installs the handler for later links.
TEST_F(DeepLinks, SetupSucceedsWithoutLaunchLinks) {
    ScopedLogCapture log;
    ASSERT_TRUE(deeplink::setup(context));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(main->taken_requests().empty());
    EXPECT_TRUE(links->handler);
}

TEST_F(DeepLinks, ASecondLaunchRoutesOnlyItsLinks) {
    ScopedLogCapture log;
    (void)main->taken_requests();
    // Only two of the seven arguments leave a log line, the callback and one ignored link, and the
    // main window is brought forward once.
    deeplink::route_arguments(
        context,
        {"/usr/bin/velmora-desktop", "--new-window", callback, "VELMORA-DESKTOP://auth/callback",
         " velmora-desktop://x", "velmora-desktop://x", "https://auth/callback?code=" + hex});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{no_flow, ignored}));
    EXPECT_EQ(main->taken_requests(), (std::vector<std::string>{"show", "set_focus"}));
}

TEST_F(DeepLinks, OnlyTheConfiguredSchemesAreTheProgramsLinks) {
    // With only the staging scheme configured, route logs the default-scheme callback as ignored,
    // route_arguments passes over it without a line, and the staging callback is accepted.
    context.schemes = {"velmora-staging"};
    ScopedLogCapture log;
    deeplink::route(context, callback);
    deeplink::route(context, "velmora-staging://auth/callback?code=" + hex);
    deeplink::route_arguments(context, {callback, "velmora-staging://x"});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{ignored, no_flow, ignored}));
}

}  // namespace
}  // namespace velmora
