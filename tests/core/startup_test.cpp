#include "core/startup.hpp"

#include <gtest/gtest.h>

#include "core/ipc_policy.hpp"
#include "core/overlay.hpp"
#include "fakes/fake_app.hpp"

namespace velmora {
namespace {

using testing::FakeApp;

std::vector<std::string> labels_of(const FakeApp& app) {
    std::vector<std::string> labels;
    for (const auto& window : app.created) {
        labels.push_back(window->label());
    }
    return labels;
}

TEST(Startup, SetupBuildsTheMainWindowThenTheClickThroughOverlay) {
    FakeApp app;
    ASSERT_TRUE(startup::setup_sequence(app));
    EXPECT_EQ(labels_of(app), (std::vector<std::string>{"main", "dictation-overlay"}));
    auto overlay = app.fake_window("dictation-overlay");
    EXPECT_EQ(overlay->taken_requests(), std::vector<std::string>{"ignore_cursor_events"});
    EXPECT_FALSE(overlay->visible);
}

TEST(Startup, AFailedStepStopsTheSequence) {
    FakeApp app;
    app.failing_labels = {"main"};
    auto result = startup::setup_sequence(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot build main");
    EXPECT_TRUE(app.created.empty());

    FakeApp overlay_fails;
    overlay_fails.failing_labels = {"dictation-overlay"};
    EXPECT_FALSE(startup::setup_sequence(overlay_fails));
}

TEST(Startup, ReopenShowsTheMainWindowOnlyWhenNothingIsVisible) {
    FakeApp app;
    ASSERT_TRUE(startup::setup_sequence(app));
    auto main = app.fake_window("main");
    main->taken_requests();
    startup::run_event_handler(app, {shell::RunEventKind::reopen, true});
    startup::run_event_handler(app, {shell::RunEventKind::exit_requested});
    EXPECT_TRUE(main->taken_requests().empty());
    startup::run_event_handler(app, {shell::RunEventKind::reopen, false});
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(Startup, ASecondLaunchShowsTheMainWindow) {
    FakeApp app;
    startup::single_instance_handler(app, {"velmora-desktop"}, "/");
    ASSERT_TRUE(startup::setup_sequence(app));
    auto main = app.fake_window("main");
    main->taken_requests();
    startup::single_instance_handler(app, {"velmora-desktop", "--flag"}, "/tmp");
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(Startup, ApplicationSpecRegistersStateSchemeAndEntryPoint) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    auto spec = startup::application_spec(std::make_shared<const Configuration>(*config));
    EXPECT_EQ(spec.application_id, "velmora.desktop");
    EXPECT_TRUE(spec.state.get<DocumentTrust>());
    ASSERT_TRUE(spec.schemes.count("vl-dictation"));
    auto page = spec.schemes.at("vl-dictation")("vl-dictation://localhost/other?x=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "text/html; charset=utf-8"},
                  {"Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"}}));
    EXPECT_NE(page.body.find("setDictationState"), std::string::npos);
    EXPECT_TRUE(spec.permission_check("start_capture", "main", "main",
                                      "https://app.velmora.io/en-us/orgs/1"));
    EXPECT_FALSE(spec.permission_check("start_capture", "dictation-overlay", "dictation-overlay",
                                       "https://app.velmora.io/en-us/orgs/1"));
}

}  // namespace
}  // namespace velmora
