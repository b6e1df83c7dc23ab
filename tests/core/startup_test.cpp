/*
 * Tests start-up against a fake application whose state objects and services are registered by
 * hand, with any one of them left out on request. Start-up runs in two phases. assemble_features
 * collects the states and services and fails with a line naming what is missing. setup_sequence
 * then builds the main and overlay windows, routes launch links, registers the default shortcut,
 * builds the tray and ends with the update check, stopping at a failed step except the shortcut.
 * Other tests drive the application spec: reopen and second-launch events, registered state and
 * schemes, and the command entry that checks the page policy before any body runs.
 */
#include "core/startup/startup.hpp"

#include <gtest/gtest.h>

#include "core/capture/audio.hpp"
#include "core/common/external_open.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/paste_gate.hpp"
#include "core/policy/ipc_policy.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/window/overlay.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_deep_links.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/fake_invocation.hpp"
#include "fakes/fake_keyboard.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using testing::FakeApp;

// An update service that start-up never reaches: this build has no release key.
struct NoUpdates final : shell::Updates {
    // Every call fails, whatever manifest and version are passed.
    tl::expected<std::unique_ptr<shell::UpdateChecker>, std::string> checker(
        const std::optional<nlohmann::json>&, const semver::Version&) override {
        return tl::unexpected(std::string("no updates"));
    }
};

// Each fake app gets a fresh shared configuration, and a failed build is reported through
// EXPECT_TRUE.
std::shared_ptr<const Configuration> program_configuration() {
    auto config = build_configuration();
    EXPECT_TRUE(config);
    return std::make_shared<const Configuration>(*std::move(config));
}

// A fake application with the state objects and services start-up uses, but
// for the one whose missing line is `without`.
struct StartupApp : FakeApp {
    explicit StartupApp(std::string_view without = {}) {
        // The default empty without matches none of the lines, so the complete app keeps
        // everything. Each line below both names what is left out and is the error assembly must
        // return.
        auto keep = [without](std::string_view line) { return line != without; };
        if (keep("missing state: DocumentTrust")) {
            registry.manage(std::make_shared<ipc_policy::DocumentTrust>());
        }
        if (keep("missing state: PasteGate")) {
            registry.manage(std::make_shared<PasteGate>());
        }
        if (keep("missing state: DictationUi")) {
            registry.manage(ui);
        }
        if (keep("missing state: AudioState")) {
            registry.manage(std::make_shared<audio::AudioState>());
        }
        if (keep("missing state: ExternalOpenLimit")) {
            registry.manage(std::make_shared<ExternalOpenLimit>());
        }
        if (keep("missing service: global shortcuts")) {
            service_registry.manage<shell::Shortcuts>(shortcuts);
        }
        if (keep("missing service: tray")) {
            service_registry.manage<shell::Tray>(tray);
        }
        if (keep("missing service: audio")) {
            service_registry.manage<shell::AudioHost>(std::make_shared<testing::FakeAudioHost>());
        }
        if (keep("missing state: Configuration")) {
            registry.manage(program_configuration());
        }
        if (keep("missing state: NativeAuth")) {
            registry.manage(std::make_shared<native_auth::NativeAuth>());
        }
        if (keep("missing service: https")) {
            service_registry.manage<shell::Https>(std::make_shared<testing::FakeHttps>());
        }
        if (keep("missing service: cookies")) {
            service_registry.manage<shell::Cookies>(std::make_shared<testing::FakeCookies>());
        }
        if (keep("missing service: clipboard")) {
            service_registry.manage<shell::Clipboard>(std::make_shared<testing::FakeClipboard>());
        }
        if (keep("missing service: keyboard")) {
            service_registry.manage<shell::Keyboard>(std::make_shared<testing::FakeKeyboard>());
        }
        if (keep("missing service: deep links")) {
            service_registry.manage<shell::DeepLinks>(std::make_shared<testing::FakeDeepLinks>());
        }
        if (keep("missing service: updates")) {
            service_registry.manage<shell::Updates>(std::make_shared<NoUpdates>());
        }
    }

    // These are kept as members as well as registered, so tests can inspect and drive the same
    // objects start-up was given.
    std::shared_ptr<dictation::DictationUi> ui = std::make_shared<dictation::DictationUi>();
    std::shared_ptr<testing::FakeShortcuts> shortcuts = std::make_shared<testing::FakeShortcuts>();
    std::shared_ptr<testing::FakeTray> tray = std::make_shared<testing::FakeTray>();
    // setup fills this so the assembled features stay alive with the app after setup_sequence
    // returns.
    std::unique_ptr<startup::Features> features;
};

// Start-up as the application runs it: the features first, then the sequence.
shell::Result setup(StartupApp& app) {
    auto features = startup::assemble_features(app);
    if (!features) {
        return tl::unexpected(features.error());
    }
    // The features are stored in the app before the sequence runs, so the features it receives by
    // reference outlive this call.
    app.features = *std::move(features);
    return startup::setup_sequence(app, *app.features);
}

// Labels are returned in creation order, which the window-order checks rely on.
std::vector<std::string> labels_of(const FakeApp& app) {
    std::vector<std::string> labels;
    for (const auto& window : app.created) {
        labels.push_back(window->label());
    }
    return labels;
}

TEST(Startup, AnApplicationLackingAStateOrServiceFailsAssemblyWithItsLine) {
    // There are sixteen lines, one per state or service. Each missing one must fail assembly with
    // exactly its own line, and the complete app must pass.
    for (const char* line :
         {"missing state: Configuration", "missing state: DictationUi", "missing state: PasteGate",
          "missing state: DocumentTrust", "missing state: AudioState", "missing state: NativeAuth",
          "missing state: ExternalOpenLimit", "missing service: global shortcuts",
          "missing service: tray", "missing service: audio", "missing service: https",
          "missing service: cookies", "missing service: clipboard", "missing service: keyboard",
          "missing service: deep links", "missing service: updates"}) {
        StartupApp lacking(line);
        auto assembled = startup::assemble_features(lacking);
        ASSERT_FALSE(assembled) << line;
        EXPECT_EQ(assembled.error(), line);
    }
    StartupApp complete;
    EXPECT_TRUE(startup::assemble_features(complete));
}

TEST(Startup, SetupBuildsTheWindowsThenTheDefaultShortcutThenTheTray) {
    StartupApp app;
    ScopedLogCapture log;
    ASSERT_TRUE(setup(app));
    // main is built before the overlay. The overlay asks only to ignore cursor events and is left
    // hidden.
    EXPECT_EQ(labels_of(app), (std::vector<std::string>{"main", "dictation-overlay"}));
    auto overlay = app.fake_window("dictation-overlay");
    EXPECT_EQ(overlay->taken_requests(), std::vector<std::string>{"ignore_cursor_events"});
    EXPECT_FALSE(overlay->visible);
    EXPECT_EQ(app.shortcuts->registered, std::set<std::string>{"CommandOrControl+Shift+KeyD"});
    ASSERT_TRUE(app.tray->spec);
    EXPECT_EQ(app.tray->spec->id, "main-tray");
    EXPECT_FALSE(app.tray->spec->icon_png.empty());
    // The update check comes last; this build carries no release key.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[dictation] registered default shortcut CommandOrControl+Shift+KeyD",
                  "[updater] no release signing key configured; skipping the update check"}));
}

TEST(Startup, AFailedStepStopsTheSequenceButATakenShortcutDoesNot) {
    StartupApp main_fails;
    // A failed main window leaves nothing created and stops the sequence before the shortcut and
    // the tray.
    main_fails.failing_labels = {"main"};
    auto result = setup(main_fails);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot build main");
    EXPECT_TRUE(main_fails.created.empty());
    EXPECT_TRUE(main_fails.shortcuts->calls.empty());
    EXPECT_FALSE(main_fails.tray->spec);

    StartupApp overlay_fails;
    // A failed overlay stops the sequence at the same point, before the shortcut is attempted.
    overlay_fails.failing_labels = {"dictation-overlay"};
    EXPECT_FALSE(setup(overlay_fails));
    EXPECT_TRUE(overlay_fails.shortcuts->calls.empty());
    EXPECT_FALSE(overlay_fails.tray->spec);

    {
        ScopedLogCapture tray_log;
        StartupApp tray_fails;
        tray_fails.tray->build_error = "no status notifier host";
        auto tray_result = setup(tray_fails);
        // The tray's error is returned unchanged. The one log line is the shortcut registration,
        // which comes before the tray.
        ASSERT_FALSE(tray_result);
        EXPECT_EQ(tray_result.error(), "no status notifier host");
        // No update check either.
        EXPECT_EQ(tray_log.lines().size(), 1u);
    }

    ScopedLogCapture log;
    StartupApp shortcut_taken;
    // A refused shortcut is logged and recorded as absent in the dictation state, yet setup still
    // builds the tray and finishes.
    shortcut_taken.shortcuts->refused.insert("CommandOrControl+Shift+KeyD");
    ASSERT_TRUE(setup(shortcut_taken));
    EXPECT_TRUE(shortcut_taken.tray->spec);
    EXPECT_FALSE(
        shortcut_taken.ui->with([](dictation::Inner& inner) { return inner.shortcut; }).value());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[dictation] default shortcut unavailable: the combination is held "
                  "by another program",
                  "[updater] no release signing key configured; skipping the update check"}));
}

TEST(Startup, LaunchLinksAreRoutedOnceTheWindowsExistAndBeforeTheShortcut) {
    StartupApp app;
    auto links = std::make_shared<testing::FakeDeepLinks>();
    // The launch link carries a code of 64 zeros. With no sign-in flow started it is only logged
    // as ignored, yet main is still shown and focused.
    links->launch =
        std::vector<std::string>{"velmora-desktop://auth/callback?code=" + std::string(64, '0')};
    app.service_registry.manage<shell::DeepLinks>(links);
    ScopedLogCapture log;
    ASSERT_TRUE(setup(app));
    EXPECT_EQ(app.fake_window("main")->taken_requests(),
              (std::vector<std::string>{"show", "set_focus"}));
    // The log order places link routing after the windows and before the shortcut registration.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[native-auth] ignored a sign-in callback with no flow in progress",
                  "[dictation] registered default shortcut CommandOrControl+Shift+KeyD",
                  "[updater] no release signing key configured; skipping the update check"}));
    // A handler is left set for links that arrive after launch.
    EXPECT_TRUE(links->handler);
}

TEST(Startup, BothKeyDownAndKeyUpOfTheShortcutReachThePage) {
    StartupApp app;
    ASSERT_TRUE(setup(app));
    auto main = app.fake_window("main");
    (void)main->taken_requests();
    // Sleeps on the fake clock are held so any waiting task stays put while the requests are
    // counted. They are released, and the task runtime shut down, before the app is destroyed.
    app.fake_clock.hold_sleeps();
    app.shortcuts->press("CommandOrControl+Shift+KeyD");
    app.shortcuts->release("CommandOrControl+Shift+KeyD");
    // Press and release each send one request to main, in that order, with the state in the JSON
    // body.
    auto requests = main->taken_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("{\"state\":\"pressed\"}"), std::string::npos);
    EXPECT_NE(requests[1].find("{\"state\":\"released\"}"), std::string::npos);
    app.fake_clock.release_sleeps();
    app.task_runtime.shutdown();
}

shell::AppSpec program_spec() {
    auto config = build_configuration();
    EXPECT_TRUE(config);
    return startup::application_spec(std::make_shared<const Configuration>(*config),
                                     startup::program_command_bodies);
}

TEST(Startup, ReopenShowsTheMainWindowOnlyWhenNothingIsVisible) {
    auto spec = program_spec();
    StartupApp app;
    // A reopen before setup, with no main window yet, is tolerated, and setup still succeeds
    // afterwards.
    spec.run_event(app, {shell::RunEventKind::reopen, false});
    ASSERT_TRUE(spec.setup(app));
    auto main = app.fake_window("main");
    main->taken_requests();
    // true reports that a window is visible, so this reopen and the ready event ask nothing of
    // main.
    spec.run_event(app, {shell::RunEventKind::reopen, true});
    spec.run_event(app, {shell::RunEventKind::ready});
    EXPECT_TRUE(main->taken_requests().empty());
    // With nothing visible, reopen shows, unminimizes and focuses main.
    spec.run_event(app, {shell::RunEventKind::reopen, false});
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(Startup, ASecondLaunchShowsTheMainWindow) {
    auto spec = program_spec();
    StartupApp app;
    // As with reopen, a second launch before setup is tolerated.
    spec.single_instance(app, {"velmora-desktop"}, "/");
    ASSERT_TRUE(spec.setup(app));
    auto main = app.fake_window("main");
    main->taken_requests();
    // The arguments and working directory of the second launch do not change the response.
    spec.single_instance(app, {"velmora-desktop", "--flag"}, "/tmp");
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(Startup, ApplicationSpecRegistersStateSchemeAndEntryPoint) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    auto spec = startup::application_spec(std::make_shared<const Configuration>(*config),
                                          startup::program_command_bodies);
    EXPECT_EQ(spec.application_id, "velmora.desktop");
    EXPECT_TRUE(spec.state.get<ipc_policy::DocumentTrust>());
    EXPECT_TRUE(spec.state.get<audio::AudioState>());
    EXPECT_TRUE(spec.state.get<PasteGate>());
    EXPECT_TRUE(spec.state.get<native_auth::NativeAuth>());
    EXPECT_EQ(spec.deep_link_schemes, std::vector<std::string>{"velmora-desktop"});
    EXPECT_TRUE(spec.state.get<dictation::DictationUi>());
    ASSERT_TRUE(spec.schemes.count("vl-dictation"));
    // A path and query other than the root still get the page, with status 200.
    auto page = spec.schemes.at("vl-dictation")("vl-dictation://localhost/other?x=1");
    EXPECT_EQ(page.status, 200);
    constexpr char policy[] =
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'";
    EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"Content-Security-Policy", policy}}));
    // The header repeats the policy the page states, character for character.
    EXPECT_NE(page.body.find(std::string("content=\"") + policy + "\">"), std::string::npos);
    EXPECT_NE(page.body.find("setDictationState"), std::string::npos);
    // permission_check answers as the configuration's table does: start_capture on an app page
    // passes from main and fails from the overlay.
    EXPECT_TRUE(
        spec.permission_check("start_capture", "main", "https://app.velmora.io/en-us/orgs/1"));
    EXPECT_FALSE(spec.permission_check("start_capture", "dictation-overlay",
                                       "https://app.velmora.io/en-us/orgs/1"));
}

// The assembled entry point: a call reaches its body only when both the
// document the main window loaded and the caller's current page pass the
// page policy.
TEST(Startup, TheEntryPointRunsTheCommandGateBeforeEveryBody) {
    auto config = build_configuration();
    ASSERT_TRUE(config);
    std::vector<std::string> ran;
    // Only report_dictation_phase gets a body, which records that it ran. The spec is built with
    // these bodies in place of the program's own.
    commands::CommandBodies bodies;
    bodies.report_dictation_phase =
        [&ran](const commands::ReportDictationPhaseArgs&) -> commands::SyncResult {
        ran.emplace_back("report_dictation_phase");
        return {};
    };
    auto spec =
        startup::application_spec(std::make_shared<const Configuration>(*config),
                                  [&bodies](shell::App&, startup::Features&) { return bodies; });
    StartupApp app;
    ASSERT_TRUE(spec.setup(app));
    auto trust = shell::state_of<ipc_policy::DocumentTrust>(app);
    constexpr char dashboard[] = "https://app.velmora.io/en-us/dashboard";
    constexpr char sign_in[] = "https://app.velmora.io/en-us/signin";
    struct Case {
        std::optional<std::string> document;
        const char* label;
        const char* current;
        bool reaches_body;
    };
    // Case one has no recorded document, case two has a document whose page set lacks the command,
    // case three has a current page outside it, and case four comes from the overlay. Only case
    // five passes on both pages.
    const Case cases[] = {
        {std::nullopt, "main", dashboard, false},
        {sign_in, "main", dashboard, false},
        {dashboard, "main", sign_in, false},
        {dashboard, "dictation-overlay", dashboard, false},
        {dashboard, "main", dashboard, true},
    };
    for (const auto& c : cases) {
        // Each case overwrites the recorded document, so no case inherits the previous trust.
        trust->record(c.document ? std::optional(*url::parse(*c.document)) : std::nullopt);
        ran.clear();
        auto responder = std::make_shared<testing::RecordingResponder>();
        auto call = testing::make_call("report_dictation_phase",
                                       shell::Json{{"phase", "idle"}, {"label", ""}}, c.label,
                                       c.current, responder);
        // command_entry accepts the call in every case. A refusal comes back through the responder
        // as a failed answer carrying ipc_policy::refusal, and the body never runs.
        EXPECT_TRUE(spec.command_entry(app, call));
        auto answer = responder->current();
        ASSERT_TRUE(answer) << c.label << " " << c.current;
        EXPECT_EQ(answer->ok, c.reaches_body);
        EXPECT_EQ(ran.size(), c.reaches_body ? 1u : 0u);
        if (!c.reaches_body) {
            EXPECT_EQ(answer->value, ipc_policy::refusal);
        }
    }
}

}  // namespace
}  // namespace velmora
