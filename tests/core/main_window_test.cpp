/*
 * Checks how the main window treats navigation, new windows, page loads and closing.
 * `navigation_policy` either keeps an address in the window, hands it to `ExternalOpener`, or
 * blocks it with one log line naming the scheme. `new_window_policy` never creates a window and
 * passes only https addresses on. `ExternalOpener` sends addresses to the system through
 * `ExternalOpenLimit`, which admits one open a second. When a load starts, `page_load_hook`
 * records the document in `DocumentTrust` and turns the window back to the app if the address is
 * not the app's own.
 */
#include "core/window/main_window.hpp"

#include <gtest/gtest.h>

#include "core/common/external_open.hpp"
#include "core/common/origin.hpp"
#include "core/policy/ipc_policy.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// A fake application with the main window's context, its neighbours and a log capture.
struct World {
    FakeApp app;
    ipc_policy::DocumentTrust trust;
    ExternalOpenLimit limit;
    dictation::DictationUi ui;
    PasteGate gate;
    testing::FakeShortcuts shortcuts;
    testing::FakeTray tray;
    audio::AudioState audio_state;
    testing::FakeAudioHost audio_host;
    // These contexts hold references to members declared above them; members are built in
    // declaration order, so they must stay below the objects they refer to.
    dictation::Context dictation{app, app, app.task_runtime, app.fake_clock, ui, gate, shortcuts};
    audio::Context capture{app.task_runtime, app, audio_state, audio_host, tray};
    ExternalOpener external{app, limit, app.fake_clock};
    main_window::Context context{app, external, trust, dictation, capture};
    ScopedLogCapture log;
};

// Inherits `World` so each test sees its members directly; the navigation table builds its own
// `World` per row instead.
struct MainWindowFixture : ::testing::Test, World {};

// `allowed` is the policy's answer, `opened` tells whether one external open happened, and
// `logged` is the single expected log line, or null for none.
struct NavigationCase {
    const char* url;
    bool allowed;
    bool opened;
    const char* logged;
};

// The app host and a few other https hosts stay in the window only on the default port; hosts
// compare without regard to case and any user part is blocked. Other https hosts and mailto go to
// the system. Other schemes are blocked and logged by scheme. Only exact `about:blank` and
// `about:srcdoc` pass, so a fragment is refused, and unparsable text is logged without its
// content.
TEST(Navigation, PolicyAllowsOpensOrBlocks) {
    const NavigationCase cases[] = {
        NavigationCase{"https://app.velmora.io/en-us/signin", true, false, nullptr},
        NavigationCase{"https://app.velmora.io:443/en-us/signin", true, false, nullptr},
        NavigationCase{"https://APP.velmora.io/x", true, false, nullptr},
        NavigationCase{"https://app.velmora.io:8443/x", false, false,
                       "[navigation] blocked a https navigation"},
        NavigationCase{"https://user@app.velmora.io/x", false, false,
                       "[navigation] blocked a https navigation"},
        NavigationCase{"https://:secret@app.velmora.io/x", false, false,
                       "[navigation] blocked a https navigation"},
        NavigationCase{"https://js.stripe.com/v3/", true, false, nullptr},
        NavigationCase{"https://www.velmora.io/pricing", true, false, nullptr},
        NavigationCase{"https://accounts.google.com/o/oauth2", true, false, nullptr},
        NavigationCase{"https://accounts.google.com:444/", false, false,
                       "[navigation] blocked a https navigation"},
        NavigationCase{"https://example.com/docs", false, true, nullptr},
        NavigationCase{"https://velmora.io/", false, true, nullptr},
        NavigationCase{"mailto:help@velmora.io", false, true, nullptr},
        NavigationCase{"http://app.velmora.io/en-us/signin", false, false,
                       "[navigation] blocked a http navigation"},
        NavigationCase{"about:blank", true, false, nullptr},
        NavigationCase{"about:srcdoc", true, false, nullptr},
        NavigationCase{"about:blank#top", false, false, "[navigation] blocked a about navigation"},
        NavigationCase{"about:config", false, false, "[navigation] blocked a about navigation"},
        NavigationCase{"file:///etc/passwd", false, false,
                       "[navigation] blocked a file navigation"},
        NavigationCase{"data:text/html,hi", false, false, "[navigation] blocked a data navigation"},
        NavigationCase{"javascript:alert(1)", false, false,
                       "[navigation] blocked a javascript navigation"},
        NavigationCase{"blob:https://app.velmora.io/1", false, false,
                       "[navigation] blocked a blob navigation"},
        NavigationCase{"velmora-desktop://auth/callback", false, false,
                       "[navigation] blocked a velmora-desktop navigation"},
        NavigationCase{"https://exa mple.com/", false, false,
                       "[navigation] blocked an unparsable navigation"},
        NavigationCase{"", false, false, "[navigation] blocked an unparsable navigation"}};
    for (const auto& c : cases) {
        // A fresh application and log for each case, far apart in time.
        World fixture;
        // A shared application would keep the last open's instant, so a row that opens externally
        // could make the limit drop the next row's open.
        EXPECT_EQ(main_window::navigation_policy(fixture.context, c.url), c.allowed) << c.url;
        EXPECT_EQ(fixture.app.opened_urls().size(), c.opened ? 1u : 0u) << c.url;
        std::vector<std::string> expected_log;
        if (c.logged != nullptr) {
            expected_log.emplace_back(c.logged);
        }
        // The log must match exactly, so rows that stay in the window or open externally must log
        // nothing.
        EXPECT_EQ(fixture.log.lines(), expected_log) << c.url;
    }
}

TEST_F(MainWindowFixture, NewWindowsAreNeverMadeAndOnlyHttpsOpensExternally) {
    main_window::new_window_policy(context, "https://example.com/a");
    // Advancing past the one-second limit shows that the http address is missing because of its
    // scheme, not because the limit dropped it.
    app.fake_clock.advance(2s);
    main_window::new_window_policy(context, "http://example.com/b");
    main_window::new_window_policy(context, "javascript:alert(1)");
    main_window::new_window_policy(context, "::::");
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/a"});
    // No window is ever created, whatever the address.
    EXPECT_TRUE(app.created.empty());
}

// Timeline: the open at 0 ms is admitted, the mailto at 400 ms and the open at 999 ms are dropped,
// and the open at 1000 ms is admitted. Dropped opens leave the recorded instant alone, since 1000
// ms is measured from the first open, not from the drop 1 ms earlier.
TEST(ExternalOpener, OpensAreLimitedToOneASecond) {
    FakeApp app;
    ExternalOpenLimit limit;
    ScopedLogCapture log;
    auto open = [&](const char* text) {
        // Each call builds an opener around the same limit, so the limit alone carries state
        // between calls.
        open_externally({app, limit, app.clock()}, *url::parse(text));
    };
    open("https://example.com/1");
    app.fake_clock.advance(400ms);
    open("mailto:a@b.c");
    app.fake_clock.advance(599ms);
    open("https://example.com/2");
    app.fake_clock.advance(1ms);
    open("https://example.com/3");
    EXPECT_EQ(app.opened_urls(),
              (std::vector<std::string>{"https://example.com/1", "https://example.com/3"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[navigation] dropped a mailto link opened too soon after the last",
                  "[navigation] dropped a https link opened too soon after the last"}));
}

TEST(ExternalOpener, AFailedOpenIsLoggedAndStillCounts) {
    FakeApp app;
    ExternalOpenLimit limit;
    ScopedLogCapture log;
    // Every open now fails with this message.
    app.open_error = "Operation not supported";
    const ExternalOpener external{app, limit, app.clock()};
    open_externally(external, *url::parse("https://example.com/"));
    // Dropped because the failed open above was still recorded as the last open.
    open_externally(external, *url::parse("https://example.com/again"));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[navigation] could not open https externally: Operation not supported",
                  "[navigation] dropped a https link opened too soon after the last"}));
}

// An instant earlier than the recorded one yields no negative or wrapped elapsed time: it is
// refused. The admission at `start + 1s` shows that the refused call left the recorded instant at
// `start`.
TEST(ExternalOpenLimit, SaturatesWhenTheRecordedInstantIsLater) {
    ExternalOpenLimit limit;
    // One hour past the clock's epoch, so subtracting five seconds stays after the epoch.
    auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EXPECT_TRUE(limit.admit(start));
    EXPECT_FALSE(limit.admit(start - 5s));
    EXPECT_TRUE(limit.admit(start + 1s));
}

TEST_F(MainWindowFixture, LoadStartRecordsTheDocumentAndSendsStrangersToGo) {
    auto window = *app.create_window(main_window::main_window_spec(context));
    auto& fake = *app.fake_window("main");
    struct Case {
        const char* url;
        bool recorded_permits_dashboard;
        std::vector<std::string> opened;
        std::vector<std::string> requests;
    } cases[] = {
        {"https://app.velmora.io/en-us/dashboard", true, {}, {}},
        {"about:blank", false, {}, {}},
        {"https://js.stripe.com/v3/",
         false,
         {"https://js.stripe.com/v3/"},
         {"navigate https://app.velmora.io/go"}},
        {"https://user@app.velmora.io/en-us/dashboard",
         false,
         {"https://user@app.velmora.io/en-us/dashboard"},
         {"navigate https://app.velmora.io/go"}},
        {"data:text/html,x", false, {}, {"navigate https://app.velmora.io/go"}},
    };
    for (const auto& c : cases) {
        // Five seconds per row keep the one-second open limit from dropping a row's external open.
        app.fake_clock.advance(5s);
        auto before = app.opened_urls().size();
        main_window::page_load_hook(context, window->webview(), shell::LoadPhase::started, c.url);
        EXPECT_EQ(trust.permits("start_capture", "main"), c.recorded_permits_dashboard) << c.url;
        auto opened = app.opened_urls();
        // Only the opens added during this row are compared, sliced from the count taken before
        // it.
        EXPECT_EQ(
            std::vector<std::string>(opened.begin() + static_cast<long>(before), opened.end()),
            c.opened)
            << c.url;
        // Each row expects only its own requests, so reading them also clears them. The dashboard
        // and `about:blank` leave none, while a foreign https address, an app address with a user
        // part and a data URL each send the window back to the app's `/go` path.
        EXPECT_EQ(fake.taken_requests(), c.requests) << c.url;
    }
    // A finished load is ignored even for a foreign address, so no request is sent.
    main_window::page_load_hook(context, window->webview(), shell::LoadPhase::finished,
                                "https://example.com/");
    EXPECT_TRUE(fake.taken_requests().empty());
    // Sending a page away on load start logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MainWindowFixture, WindowHasItsFixedValues) {
    auto spec = main_window::main_window_spec(context);
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url, "https://app.velmora.io/en-us/signin");
    EXPECT_EQ(spec.title, "Velmora");
    EXPECT_EQ(spec.inner_size.width, 1280);
    EXPECT_EQ(spec.inner_size.height, 860);
    ASSERT_TRUE(spec.min_inner_size);
    EXPECT_EQ(spec.min_inner_size->width, 960);
    EXPECT_EQ(spec.min_inner_size->height, 640);
    ASSERT_TRUE(spec.background);
    EXPECT_EQ(spec.background->red, 0x0F);
    EXPECT_EQ(spec.background->green, 0x17);
    EXPECT_EQ(spec.background->blue, 0x2A);
    EXPECT_EQ(spec.background->alpha, 0xFF);
    EXPECT_EQ(spec.user_agent,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/17.0 Safari/605.1.15 VelmoraDesktop/" +
                  std::string(version));
    EXPECT_TRUE(spec.visible);
    EXPECT_TRUE(spec.decorations);
    EXPECT_TRUE(spec.resizable);
    EXPECT_TRUE(spec.page_api);
    ASSERT_EQ(spec.document_start_scripts.size(), 1u);
    // The single start script has its placeholder replaced by the quoted app origin.
    EXPECT_EQ(spec.document_start_scripts[0].find("__VL_APP_ORIGIN__"), std::string::npos);
    EXPECT_NE(spec.document_start_scripts[0].find("'https://app.velmora.io'"), std::string::npos);
}

// Replacement runs left to right without overlap. The text holds two full placeholders and a
// trailing one missing its final underscore, which stays as it is; empty input stays empty.
TEST(MainWindow, PlaceholderIsReplacedEverywhere) {
    EXPECT_EQ(
        main_window::substitute_app_origin("a__VL_APP_ORIGIN__b__VL_APP_ORIGIN____VL_APP_ORIGIN_"),
        "ahttps://app.velmora.iobhttps://app.velmora.io__VL_APP_ORIGIN_");
    EXPECT_EQ(main_window::substitute_app_origin(""), "");
}

TEST_F(MainWindowFixture, CloseHidesTheWindow) {
    ASSERT_TRUE(main_window::build_main_window(context));
    auto& fake = *app.fake_window("main");
    ASSERT_TRUE(fake.event_handler);
    shell::WindowEvent close{shell::WindowEventKind::close_requested};
    fake.event_handler(close);
    // Closing hides the window, and `hide` is the only request made.
    EXPECT_FALSE(fake.visible);
    EXPECT_EQ(fake.taken_requests(), std::vector<std::string>{"hide"});
}

// The given text replaces the whole path of the app origin.
TEST(AppUrl, ReplacesThePath) {
    EXPECT_EQ(origin::app_url("/go").href(), "https://app.velmora.io/go");
    EXPECT_EQ(origin::app_url("/en-us/signin").href(), "https://app.velmora.io/en-us/signin");
}

}  // namespace
}  // namespace velmora
