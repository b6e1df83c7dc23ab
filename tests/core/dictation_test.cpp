/*
 * Tests the dictation flow that links a global shortcut, the tray, the page in the main window, a
 * small overlay window and the paste gate. Presses and tray toggles tell the page through a
 * dispatched event and may arm the gate. A press from idle also moves to starting, shows the
 * overlay and starts a 2.5-second watchdog, which undoes the press unless a report or a page load
 * comes first. Page reports are checked, stored under a new generation, and move the gate, the
 * tray text, the overlay and the main window. The fixture wires these contexts over one fake app
 * whose clock can hold sleeps, so tests decide when the watchdog wakes.
 */
#include "core/dictation/dictation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/capture/audio.hpp"
#include "core/common/external_open.hpp"
#include "core/paste/paste_gate.hpp"
#include "core/policy/ipc_policy.hpp"
#include "core/window/main_window.hpp"
#include "core/window/overlay.hpp"
#include "core/window/tray.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using dictation::DictationUi;
using dictation::Inner;
using dictation::Phase;
using testing::FakeApp;
using testing::FakeWindow;

// The start of each request that tells the page about a shortcut; told() completes it with the
// event kind.
constexpr char dispatch_prefix[] =
    "eval window.dispatchEvent(new CustomEvent('vl-desktop-dictation', {detail: ";

std::string told(const char* kind) {
    return std::string(dispatch_prefix) + "{\"state\":\"" + kind + "\"}}));";
}

// The expected overlay request: the state and label as JSON, passed to the overlay page's setter.
std::string overlay_state(const char* state, const std::string& label) {
    return "eval window.setDictationState({\"state\":\"" + std::string(state) + "\",\"label\":\"" +
           label + "\"});";
}

// How long shutdown may wait for the tasks once the fake clock lets them go:
// shutdown no longer waits for tasks past its grace, and a task left behind
// would outlive the fixture. Only a hang reaches it.
constexpr std::chrono::milliseconds tasks_end_within{30000};

// A fake application with the dictation state, the paste gate, both windows
// (the main one unfocused), a monitor and a tray.
struct Dictation : ::testing::Test {
    // A 1920x1080 monitor at scale 1 with the pointer on it puts the overlay at 750,992. Requests
    // made while building the windows are drained, so each test sees only its own.
    Dictation() {
        app.monitor = shell::Monitor{{{0, 0}, {1920, 1080}}, 1.0};
        app.cursor = shell::PhysicalPosition{10, 10};
        EXPECT_TRUE(main_window::build_main_window(window));
        EXPECT_TRUE(overlay::build_overlay_window(app));
        main = app.fake_window(main_window::label);
        overlay = app.fake_window(overlay::label);
        overlay->size = shell::PhysicalSize{420, 64};
        (void)main->taken_requests();
        (void)overlay->taken_requests();
        EXPECT_TRUE(tray::build_tray(tray, {}));
    }

    // Releasing held sleeps first lets a waiting watchdog wake and end, so shutdown does not have
    // to leave it behind.
    ~Dictation() override {
        app.fake_clock.release_sleeps();
        EXPECT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u);
    }

    // Copies the whole state out through with(), which returns an optional that is dereferenced
    // here.
    Inner inner() {
        return *ui->with([](Inner& state) { return state; });
    }
    GateState gate_state() { return *gate->state(); }
    // Writes the phase directly, without a report, so neither the generation nor the windows are
    // touched.
    void set_phase(Phase phase) {
        ui->with([phase](Inner& state) {
            state.phase = phase;
            return true;
        });
    }
    // The first tray item is the dictate entry, as the menu test below confirms.
    std::string dictate_text() { return tray_service->items.at(0)->text; }

    FakeApp app;
    std::shared_ptr<DictationUi> ui = std::make_shared<DictationUi>();
    std::shared_ptr<PasteGate> gate = std::make_shared<PasteGate>();
    std::shared_ptr<testing::FakeShortcuts> shortcuts = std::make_shared<testing::FakeShortcuts>();
    std::shared_ptr<testing::FakeTray> tray_service = std::make_shared<testing::FakeTray>();
    ipc_policy::DocumentTrust trust;
    ExternalOpenLimit external_open_limit;
    audio::AudioState audio_state;
    testing::FakeAudioHost audio_host;
    // The fake app fills two roles; every context below shares the same ui, gate and shortcut
    // service.
    dictation::Context context{app, app, app.task_runtime, app.fake_clock, *ui, *gate, *shortcuts};
    audio::Context capture{app.task_runtime, app, audio_state, audio_host, *tray_service};
    main_window::Context window{
        app, {app, external_open_limit, app.fake_clock}, trust, context, capture};
    tray::Context tray{*tray_service, app, context};
    std::shared_ptr<FakeWindow> main;
    std::shared_ptr<FakeWindow> overlay;
    // Captures for the whole test, so lines accumulate across its steps.
    ScopedLogCapture log;
};

// A release only dispatches a released event: the phase does not change, nothing is armed and the
// overlay stays as it was.
TEST_F(Dictation, AKeyUpOnlyTellsThePage) {
    dictation::on_shortcut(context, false);
    EXPECT_EQ(main->taken_requests(), std::vector<std::string>{told("released")});
    EXPECT_EQ(inner().phase, Phase::idle);
    EXPECT_EQ(gate_state().epoch, 0u);
    EXPECT_TRUE(overlay->taken_requests().empty());
}

// The gate is armed in idle, inserted, parked and error but not in starting, recording or
// transcribing; only idle moves to starting and shows the overlay.
TEST_F(Dictation, APressArmsInTheFourRestingPhasesAndStartsOnlyFromIdle) {
    struct Case {
        Phase phase;
        bool arms;
        Phase after;
    };
    const Case cases[] = {{Phase::idle, true, Phase::starting},
                          {Phase::starting, false, Phase::starting},
                          {Phase::recording, false, Phase::recording},
                          {Phase::transcribing, false, Phase::transcribing},
                          {Phase::inserted, true, Phase::inserted},
                          {Phase::parked, true, Phase::parked},
                          {Phase::error, true, Phase::error}};
    // Held sleeps keep the watchdog from running while the cases go on.
    app.fake_clock.hold_sleeps();
    for (const auto& c : cases) {
        set_phase(c.phase);
        auto epoch = gate_state().epoch;
        auto generation = inner().generation;
        dictation::on_shortcut(context, true);
        SCOPED_TRACE(std::string(dictation::display_name(c.phase)));
        EXPECT_EQ(gate_state().epoch, epoch + (c.arms ? 1 : 0));
        // Once an earlier case has armed the gate it stays armed, so has_value is true whenever
        // the epoch was already above zero.
        EXPECT_EQ(gate_state().armed.has_value(), c.arms || epoch > 0);
        EXPECT_EQ(main->taken_requests(), std::vector<std::string>{told("pressed")});
        EXPECT_EQ(inner().phase, c.after);
        EXPECT_EQ(inner().generation, generation) << "a press never moves the generation";
        auto shown = overlay->taken_requests();
        if (c.phase == Phase::idle) {
            EXPECT_EQ(shown, (std::vector<std::string>{overlay_state("starting", "Starting\u2026"),
                                                       "set_position 750,992", "show"}));
            EXPECT_EQ(inner().label, "Starting\u2026");
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
    // Only the press from Idle started a watchdog.
    EXPECT_TRUE(app.fake_clock.wait_for_sleepers(1));
    // Exactly one watchdog, which sleeps 2500 ms.
    EXPECT_EQ(app.fake_clock.sleeps(), std::vector<std::chrono::milliseconds>{2500ms});
}

// A toggle arms the gate unless the phase is recording, dispatches a toggle event and starts no
// watchdog, so no sleep is recorded.
TEST_F(Dictation, TheTrayToggleArmsLikeAPressButNeverMovesThePhase) {
    for (Phase phase : {Phase::idle, Phase::recording, Phase::error}) {
        set_phase(phase);
        auto epoch = gate_state().epoch;
        dictation::on_tray_toggle(context);
        EXPECT_EQ(gate_state().epoch, epoch + (phase == Phase::recording ? 0 : 1));
        EXPECT_EQ(main->taken_requests(), std::vector<std::string>{told("toggle")});
        EXPECT_EQ(inner().phase, phase);
        EXPECT_TRUE(overlay->taken_requests().empty());
    }
    EXPECT_TRUE(app.fake_clock.sleeps().empty());
}

TEST_F(Dictation, AnUnansweredPressIsUndoneAfterTwoAndAHalfSeconds) {
    // The watchdog waits on the clock until the press's own requests are taken.
    app.fake_clock.hold_sleeps();
    dictation::on_shortcut(context, true);
    ASSERT_TRUE(app.fake_clock.wait_for_sleepers(1));
    (void)main->taken_requests();
    (void)overlay->taken_requests();
    // The epoch after the press armed the gate; the watchdog's disarm must add exactly one.
    auto armed_epoch = gate_state().epoch;
    app.fake_clock.release_sleeps();
    ASSERT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u);
    // Once woken, the watchdog logs, returns to idle with an empty label, disarms, hides the
    // overlay and brings the main window forward.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[dictation] the page did not answer the shortcut"});
    EXPECT_EQ(app.fake_clock.sleeps(), std::vector<std::chrono::milliseconds>{2500ms});
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(inner().phase, Phase::idle);
    EXPECT_EQ(inner().label, "");
    EXPECT_EQ(gate_state().epoch, armed_epoch + 1);
    EXPECT_FALSE(gate_state().armed);
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("hidden", ""), "hide"}));
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

// Presses from Idle, does `during_wait` while the watchdog sleeps, then lets it
// wake and waits for it to end.
struct Watchdog : Dictation {
    // Records the epoch after during_wait, so a test can check that the watchdog's wake moved
    // nothing.
    void press_then(const std::function<void()>& during_wait) {
        app.fake_clock.hold_sleeps();
        dictation::on_shortcut(context, true);
        ASSERT_TRUE(app.fake_clock.wait_for_sleepers(1));
        during_wait();
        epoch_before_wake = gate_state().epoch;
        app.fake_clock.release_sleeps();
        ASSERT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u);
    }

    std::uint64_t epoch_before_wake = 0;
};

// Shutdown without releasing the sleep cuts the watchdog short: it logs nothing, leaves the phase
// at starting and the epoch as it was, and asks neither window for anything.
TEST_F(Dictation, AWatchdogCutShortByQuittingEndsSilently) {
    app.fake_clock.hold_sleeps();
    dictation::on_shortcut(context, true);
    ASSERT_TRUE(app.fake_clock.wait_for_sleepers(1));
    (void)main->taken_requests();
    (void)overlay->taken_requests();
    auto epoch = gate_state().epoch;
    ASSERT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(inner().phase, Phase::starting);
    EXPECT_EQ(gate_state().epoch, epoch);
    EXPECT_TRUE(main->taken_requests().empty()) << "windows being destroyed were asked to show";
    EXPECT_TRUE(overlay->taken_requests().empty());
}

// A report made while the watchdog sleeps stands it down even though the phase is still starting;
// the label comes from the report.
TEST_F(Watchdog, AReportDuringTheWaitStandsItDownThoughThePhaseIsStillStarting) {
    press_then([&] { ASSERT_TRUE(dictation::report_dictation_phase(context, "starting", "Go")); });
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(inner().phase, Phase::starting);
    EXPECT_EQ(inner().label, "Go");
    EXPECT_EQ(gate_state().epoch, epoch_before_wake);
}

// The reset returns the phase to idle; after it the watchdog neither disarms nor brings the main
// window forward, which holds only the press's own event.
TEST_F(Watchdog, APageLoadDuringTheWaitStandsItDown) {
    press_then([&] { main_window::page_load_reset(window); });
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(inner().phase, Phase::idle);
    EXPECT_EQ(gate_state().epoch, epoch_before_wake);
    EXPECT_EQ(main->taken_requests(), std::vector<std::string>{told("pressed")})
        << "the main window was brought forward";
}

// Phase names must match exactly, in case and in spacing.
TEST_F(Dictation, ReportsAreCheckedThenStoredWithANewGeneration) {
    for (const char* wrong : {"Idle", "IDLE", " idle", "idle ", "", "paused"}) {
        auto answer = dictation::report_dictation_phase(context, wrong, "x");
        ASSERT_FALSE(answer) << wrong;
        EXPECT_EQ(answer.error(), "unknown dictation phase");
    }
    // 160 two-byte characters (320 bytes) are accepted but 161 one-byte characters are refused, so
    // the limit counts characters, not bytes.
    std::string longest;
    for (int i = 0; i < 160; ++i) {
        longest += "\u00e9";
    }
    EXPECT_TRUE(dictation::report_dictation_phase(context, "recording", longest));
    auto too_long = dictation::report_dictation_phase(context, "recording", std::string(161, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "dictation label is too long");
    EXPECT_EQ(inner().label, longest) << "a refused report changes nothing";
    // Only the one accepted report moved the generation, from 0 to 1.
    EXPECT_EQ(inner().generation, 1u);
}

// Inserted, idle, parked and error disarm the gate. The tray reads Stop only while recording. The
// overlay shows for starting, recording, transcribing and inserted. Parked and error also bring
// the main window up and log a line.
TEST_F(Dictation, EachPhaseMovesTheGateTheTrayTheOverlayAndTheMainWindow) {
    struct Case {
        const char* phase;
        bool disarms;
        const char* tray_text;
        std::vector<std::string> overlay;
        bool shows_main;
    };
    auto shown = [](const char* state) {
        return std::vector<std::string>{overlay_state(state, "L"), "set_position 750,992", "show"};
    };
    const std::vector<std::string> hidden{overlay_state("hidden", "L"), "hide"};
    const Case cases[] = {
        {"starting", false, "Start dictation", shown("starting"), false},
        {"recording", false, "Stop dictation", shown("recording"), false},
        {"transcribing", false, "Start dictation", shown("transcribing"), false},
        {"inserted", true, "Start dictation", shown("inserted"), false},
        {"idle", true, "Start dictation", hidden, false},
        {"parked", true, "Start dictation", hidden, true},
        {"error", true, "Start dictation", hidden, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        // Arming before each report makes a disarm show up as one more epoch.
        gate->arm(app.clock());
        auto epoch = gate_state().epoch;
        auto generation = inner().generation;
        ASSERT_TRUE(dictation::report_dictation_phase(context, c.phase, "L"));
        EXPECT_EQ(gate_state().epoch, epoch + (c.disarms ? 1 : 0));
        EXPECT_EQ(inner().generation, generation + 1);
        EXPECT_EQ(dictate_text(), c.tray_text);
        EXPECT_EQ(overlay->taken_requests(), c.overlay);
        auto requests = main->taken_requests();
        EXPECT_EQ(!requests.empty(), c.shows_main);
        auto lines = log.lines();
        // A log line appears exactly when the main window was asked to show.
        EXPECT_EQ(lines.empty(), !c.shows_main);
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[dictation] page reports Parked",
                                                     "[dictation] page reports Error"}));
}

// While the main window has the focus, the overlay stays hidden even during recording; losing the
// focus shows it again with the stored label.
TEST_F(Dictation, TheOverlayHidesWhileTheMainWindowHasTheFocus) {
    main->focused = true;
    ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "Listening"));
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("hidden", "Listening"), "hide"}));
    main->focused = false;
    ASSERT_TRUE(main->event_handler);
    main->event_handler(shell::WindowEvent{shell::WindowEventKind::focus_lost});
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("recording", "Listening"),
                                        "set_position 750,992", "show"}));
}

// With no monitor, or with no known overlay size, the overlay is shown without being moved. With
// both known, x = 1920 + (1280 - 420) / 2 = 2350 and y = 1024 - 64 - 24 = 936; the quotes in the
// label are escaped in the JSON.
TEST_F(Dictation, TheOverlayGoesToThePointersMonitorOrStaysWhereItWas) {
    app.monitor.reset();
    ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "x"));
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("recording", "x"), "show"}));
    app.monitor = shell::Monitor{{{1920, 0}, {1280, 1024}}, 1.0};
    overlay->size.reset();
    ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "x"));
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("recording", "x"), "show"}));
    overlay->size = shell::PhysicalSize{420, 64};
    ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "\"x\""));
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("recording", "\\\"x\\\""),
                                        "set_position 2350,936", "show"}));
}

TEST_F(Dictation, TheOverlayFollowsThePointerAcrossMonitors) {
    // The primary on the left, a HiDPI one on its right; a point on neither
    // falls back to the primary.
    app.monitors = {shell::Monitor{{{0, 0}, {1920, 1080}}, 1.0},
                    shell::Monitor{{{1920, 0}, {3840, 2160}}, 2.0}};
    struct Case {
        std::optional<shell::PhysicalPosition> pointer;
        std::string at;
    };
    // On the scale-2 monitor x = 1920 + (3840 - 420) / 2 = 3630 and y = 2160 - 64 - 48 = 2048,
    // since the margin doubles; a pointer left of the primary, or no pointer at all, uses the
    // primary.
    const Case cases[] = {{shell::PhysicalPosition{2500, 300}, "set_position 3630,2048"},
                          {shell::PhysicalPosition{100, 300}, "set_position 750,992"},
                          {shell::PhysicalPosition{-50, 300}, "set_position 750,992"},
                          {std::nullopt, "set_position 750,992"}};
    for (const auto& c : cases) {
        app.cursor = c.pointer;
        ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "x"));
        EXPECT_EQ(overlay->taken_requests(),
                  (std::vector<std::string>{overlay_state("recording", "x"), c.at, "show"}))
            << c.at;
    }
}

// A failed request logs its error; with the main window gone, the toggle logs that there is no
// window to tell.
TEST_F(Dictation, TellingThePageLogsWhatKeptItFromThePage) {
    main->fail_requests = true;
    dictation::on_shortcut(context, false);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[dictation] could not reach the page: request failed"});
    // The main window was created first, so erasing the first entry removes it.
    app.created.erase(app.created.begin());
    ASSERT_EQ(app.window(main_window::label), nullptr);
    dictation::on_tray_toggle(context);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[dictation] could not reach the page: request failed",
                                        "[dictation] no main window to tell about the shortcut"}));
}

// x centres the overlay using integer division, and y leaves a gap of 24 pixels times the scale
// below it. Scale 1.0625 gives 25.5, rounded to 26; width 1921 gives 750.5, cut to 750; an area
// narrower than the overlay gives (401 - 420) / 2 = -9. A NaN scale gives no gap, so y = 1016, and
// a huge scale caps the gap at 2147483647, so y = 1016 - 2147483647.
TEST(OverlayPosition, BottomCentreOfTheWorkAreaWithAScaledMargin) {
    struct Case {
        shell::PhysicalRect area;
        double scale;
        shell::PhysicalSize size;
        int x;
        int y;
    };
    const Case cases[] = {
        {{{0, 0}, {1920, 1080}}, 1.0, {420, 64}, 750, 992},
        {{{0, 0}, {3840, 2160}}, 2.0, {840, 128}, 1500, 1984},
        {{{0, 0}, {1920, 1080}}, 1.0625, {420, 64}, 750, 1080 - 64 - 26},
        {{{0, 0}, {1921, 1080}}, 1.0, {420, 64}, 750, 992},
        {{{100, 30}, {401, 500}}, 1.0, {420, 64}, 100 - 9, 30 + 500 - 88},
        {{{-1920, 0}, {1920, 1080}}, 1.0, {420, 64}, -1920 + 750, 992},
        {{{0, 0}, {1920, 1080}}, std::nan(""), {420, 64}, 750, 1016},
        {{{0, 0}, {1920, 1080}}, 1e300, {420, 64}, 750, -2147482631},
    };
    for (const auto& c : cases) {
        auto at = dictation::overlay_position({c.area, c.scale}, c.size);
        EXPECT_EQ(at.x, c.x) << c.scale;
        EXPECT_EQ(at.y, c.y) << c.scale;
    }
}

// Modifier names ignore case but key names do not. A bare key, Shift alone or an unknown modifier
// is refused. So are Space, Escape, Tab, Enter, arrow keys, Command+KeyV, Control+Shift+KeyZ and
// function keys outside 1 to 24, though leading zeros in a function key are allowed.
TEST(ShortcutRules, TheProgramsOwnRulesOnTopOfTheParser) {
    testing::FakeShortcuts service;
    const char* accepted[] = {
        "CommandOrControl+Shift+KeyD", "Control+Alt+Digit5", "Alt+F13",
        "Command+Shift+Period",        "Control+Alt+KeyC",   "Control+F07",
        "Control+F000000000000000024", "Alt+BracketRight",   "ctrl+OPTION+KeyD"};
    for (const char* text : accepted) {
        EXPECT_TRUE(dictation::acceptable_shortcut(service, text)) << text;
    }
    const char* refused[] = {"Shift+KeyD",      "KeyD",          "Control+Space",
                             "Alt+Escape",      "Command+KeyV",  "Control+Shift+KeyZ",
                             "Control+F25",     "Control+F0",    "Control+F256",
                             "Control+ArrowUp", "Control+keyd",  "Control + KeyD",
                             "Control+Key",     "Control+KeyDD", "Control+Digit10",
                             "Hyper+KeyD",      "Control+",      "",
                             "Control+F-1",     "Control+Tab",   "Control+Enter"};
    for (const char* text : refused) {
        EXPECT_FALSE(dictation::acceptable_shortcut(service, text)) << text;
    }
}

TEST(ShortcutRules, TheRefusalQuotesTheTextWithEscapes) {
    EXPECT_EQ(dictation::refusal_for_shortcut("Shift+KeyD"),
              "shortcut \"Shift+KeyD\" cannot be registered system-wide");
    // The explicit length of 19 keeps the embedded NUL in the string. Quotes, backslashes, tab,
    // CR, LF and NUL get short escapes, while 0x7f and U+200B get the braced hex form.
    EXPECT_EQ(dictation::refusal_for_shortcut(std::string("a\"b\\c\td\re\nf\0g\x7fh\u200bi", 19)),
              "shortcut \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{7f}h\\u{200b}i\" cannot be registered "
              "system-wide");
}

// Configures dictation with a shortcut, or with none, and a tray start label, and returns the
// command's result.
struct ShortcutSwap : Dictation {
    tl::expected<void, std::string> configure(std::optional<std::string> shortcut,
                                              const char* start_text = "Go") {
        dictation::Labels labels;
        labels.tray_start = start_text;
        return dictation::configure_dictation(context, shortcut, labels);
    }
};

// The old shortcut is unregistered before the new one is registered; each successful change logs
// the new shortcut and updates the tray text.
TEST_F(ShortcutSwap, ReplacingReleasesTheOldAndRegistersTheNew) {
    ASSERT_TRUE(configure("Control+Alt+KeyD"));
    ASSERT_TRUE(configure("Alt+F13", "Begin"));
    EXPECT_EQ(shortcuts->calls,
              (std::vector<std::string>{"register Control+Alt+KeyD", "unregister Control+Alt+KeyD",
                                        "register Alt+F13"}));
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Alt+F13"});
    EXPECT_EQ(inner().shortcut, "Alt+F13");
    EXPECT_EQ(dictate_text(), "Begin");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[dictation] shortcut Control+Alt+KeyD",
                                                     "[dictation] shortcut Alt+F13"}));
}

// Passing none when nothing is registered makes no call; the same text again makes no call but
// still updates the labels; passing none after a shortcut releases it.
TEST_F(ShortcutSwap, TheSameTextOrNoneLeavesTheServiceAloneOrReleases) {
    ASSERT_TRUE(configure(std::nullopt));
    EXPECT_TRUE(shortcuts->calls.empty());
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(configure("Control+Alt+KeyD"));
    shortcuts->calls.clear();
    ASSERT_TRUE(configure("Control+Alt+KeyD", "Again"));
    EXPECT_TRUE(shortcuts->calls.empty());
    EXPECT_EQ(dictate_text(), "Again");
    ASSERT_TRUE(configure(std::nullopt, "None"));
    EXPECT_EQ(shortcuts->calls, std::vector<std::string>{"unregister Control+Alt+KeyD"});
    EXPECT_FALSE(inner().shortcut);
    EXPECT_EQ(dictate_text(), "None");
    EXPECT_EQ(log.lines().back(), "[dictation] shortcut released");
}

// A refused registration leaves the old shortcut registered and keeps the old labels; a failed
// release stops before any registration; a text that breaks the rules is refused before anything
// changes.
TEST_F(ShortcutSwap, FailuresLeaveTheRegistrationAndTheStateAsTheyWere) {
    ASSERT_TRUE(configure("Control+Alt+KeyD", "First"));
    shortcuts->refused.insert("Alt+F13");
    auto taken = configure("Alt+F13", "Second");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(),
              "could not register the shortcut: the combination is held by another program");
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Control+Alt+KeyD"});
    EXPECT_EQ(inner().shortcut, "Control+Alt+KeyD");
    EXPECT_EQ(dictate_text(), "First");

    shortcuts->release_error = "the display went away";
    auto stuck = configure("Alt+F14", "Third");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), "could not release the previous shortcut: the display went away");
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Control+Alt+KeyD"});
    EXPECT_EQ(inner().shortcut, "Control+Alt+KeyD");

    auto refused = configure("Shift+KeyD", "Fourth");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "shortcut \"Shift+KeyD\" cannot be registered system-wide");
    EXPECT_EQ(inner().labels.tray_start, "First");
}

// An exception while the state is locked leaves it unusable for good; the
// command then fails and exactly one shortcut, the one in use, stays registered.
TEST_F(ShortcutSwap, AnUnusableStateFailsTheCommandAndKeepsOneShortcut) {
    // Throws inside with() while the state is still usable, and does nothing once it is not.
    auto poison = [this] {
        if (!ui->with([](Inner&) { return true; })) {
            return;
        }
        EXPECT_THROW(ui->with([](Inner&) -> bool { throw std::runtime_error("broken"); }),
                     std::runtime_error);
    };
    constexpr char unusable[] = "the dictation state is unusable after an earlier failure";

    // Poisoned during the swap's register call: the command fails and the previous shortcut stays
    // the registered one.
    ASSERT_TRUE(configure("Control+Alt+KeyD"));
    shortcuts->on_register = poison;
    auto mid_swap = configure("Alt+F13");
    ASSERT_FALSE(mid_swap);
    EXPECT_EQ(mid_swap.error(), unusable);
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Control+Alt+KeyD"});

    shortcuts->on_register = nullptr;
    shortcuts->calls.clear();
    // Once the state is unusable, the command fails before it calls the shortcut service at all.
    auto before_swap = configure("Alt+F14");
    ASSERT_FALSE(before_swap);
    EXPECT_EQ(before_swap.error(), unusable);
    EXPECT_TRUE(shortcuts->calls.empty());
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Control+Alt+KeyD"});
}

// When both the new and the old shortcut are refused, nothing stays registered and the state
// forgets the shortcut, though the tray label is kept; the next configure then only registers.
TEST_F(ShortcutSwap, APreviousShortcutThatCannotComeBackIsForgotten) {
    ASSERT_TRUE(configure("Control+Alt+KeyD", "First"));
    shortcuts->refused = {"Alt+F13", "Control+Alt+KeyD"};
    auto taken = configure("Alt+F13", "Second");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(),
              "could not register the shortcut: the combination is held by another program");
    EXPECT_TRUE(shortcuts->registered.empty());
    EXPECT_FALSE(inner().shortcut);
    EXPECT_EQ(dictate_text(), "First");

    shortcuts->calls.clear();
    ASSERT_TRUE(configure("Alt+F14", "Third"));
    EXPECT_EQ(shortcuts->calls, std::vector<std::string>{"register Alt+F14"});
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"Alt+F14"});
}

// A page load that starts on the app's origin returns to idle with an empty label, moves the
// generation, disarms, resets the tray text and hides the overlay.
TEST_F(Dictation, APageLoadResetsTheDictationUnderANewGeneration) {
    ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "Listening"));
    gate->arm(app.clock());
    (void)overlay->taken_requests();
    auto generation = inner().generation;
    auto epoch = gate_state().epoch;
    main_window::page_load_hook(window, *main, shell::LoadPhase::started,
                                "https://app.velmora.io/en-us/dashboard");
    EXPECT_EQ(inner().phase, Phase::idle);
    EXPECT_EQ(inner().label, "");
    EXPECT_EQ(inner().generation, generation + 1);
    EXPECT_EQ(gate_state().epoch, epoch + 1);
    EXPECT_FALSE(gate_state().armed);
    EXPECT_EQ(dictate_text(), "Start dictation");
    EXPECT_EQ(overlay->taken_requests(),
              (std::vector<std::string>{overlay_state("hidden", ""), "hide"}));
    // An off-origin load resets again when "/go" starts.
    main_window::page_load_hook(window, *main, shell::LoadPhase::started, "https://example.com/");
    EXPECT_EQ(inner().generation, generation + 2);
}

// The reload delay is shown in whole seconds, with 1 ms rounding up to 1 s and zero reading as
// now; each crash logs one line and resets like a page load.
TEST_F(Dictation, AnEndedWebProcessResetsLikeAPageLoadAndSaysSoOnce) {
    struct Case {
        std::chrono::milliseconds reload_in;
        const char* line;
    };
    const Case cases[] = {
        {0ms, "[shell] the web process crashed; reloading the pages now"},
        {1ms, "[shell] the web process crashed; reloading the pages in 1 s"},
        {30s, "[shell] the web process crashed; reloading the pages in 30 s"},
    };
    ASSERT_TRUE(main->spec.web_process_ended);
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        ASSERT_TRUE(dictation::report_dictation_phase(context, "recording", "Listening"));
        gate->arm(app.clock());
        (void)overlay->taken_requests();
        auto generation = inner().generation;
        auto epoch = gate_state().epoch;
        main->spec.web_process_ended("crashed", c.reload_in);
        lines.emplace_back(c.line);
        EXPECT_EQ(log.lines(), lines);
        EXPECT_EQ(inner().phase, Phase::idle);
        EXPECT_EQ(inner().generation, generation + 1);
        EXPECT_EQ(gate_state().epoch, epoch + 1);
        EXPECT_FALSE(gate_state().armed);
        EXPECT_EQ(dictate_text(), "Start dictation");
        EXPECT_EQ(overlay->taken_requests(),
                  (std::vector<std::string>{overlay_state("hidden", ""), "hide"}));
    }
    // The overlay shares the process; only the main window speaks for it.
    EXPECT_FALSE(overlay->spec.web_process_ended);
}

// The menu holds dictate, open, a separator and quit. Dictate toggles and arms like the tray
// toggle, open brings the main window forward, an unknown id does nothing, and quit exits with
// code 0.
TEST_F(Dictation, TheTrayMenuReadsInOrderAndEachItemDoesItsJob) {
    ASSERT_TRUE(tray_service->spec);
    const auto& spec = *tray_service->spec;
    EXPECT_EQ(spec.id, "main-tray");
    EXPECT_EQ(spec.tooltip, "Velmora");
    EXPECT_FALSE(spec.icon_is_template);
    std::vector<std::string> menu;
    for (const auto& entry : spec.menu) {
        auto* item = std::get_if<std::shared_ptr<shell::MenuItem>>(&entry);
        menu.push_back(item ? (*item)->id() + ":" + static_cast<testing::FakeMenuItem&>(**item).text
                            : "---");
    }
    EXPECT_EQ(menu, (std::vector<std::string>{"dictate:Start dictation", "open:Open Velmora", "---",
                                              "quit:Quit"}));
    tray_service->choose("dictate");
    EXPECT_EQ(main->taken_requests(), std::vector<std::string>{told("toggle")});
    EXPECT_EQ(gate_state().epoch, 1u);
    tray_service->choose("open");
    EXPECT_EQ(main->taken_requests(),
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    tray_service->choose("settings");
    EXPECT_TRUE(main->taken_requests().empty());
    EXPECT_FALSE(app.exit_code);
    tray_service->choose("quit");
    EXPECT_EQ(app.exit_code, 0);
}

// On success the default shortcut is stored and logged; a second app whose service refuses it
// keeps no shortcut and logs why.
TEST_F(Dictation, TheDefaultShortcutIsRecordedOnlyWhenRegistered) {
    tray::register_default_shortcut(context);
    EXPECT_EQ(inner().shortcut, "CommandOrControl+Shift+KeyD");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "[dictation] registered default shortcut CommandOrControl+Shift+KeyD"});

    FakeApp other;
    DictationUi other_ui;
    PasteGate other_gate;
    testing::FakeShortcuts taken;
    taken.refused.insert("CommandOrControl+Shift+KeyD");
    dictation::Context elsewhere{other,      other, other.task_runtime, other.fake_clock, other_ui,
                                 other_gate, taken};
    tray::register_default_shortcut(elsewhere);
    // with() returns an optional around the copied optional shortcut; value() unwraps the outer
    // optional.
    EXPECT_FALSE(other_ui.with([](Inner& state) { return state.shortcut; }).value());
    EXPECT_EQ(log.lines().back(),
              "[dictation] default shortcut unavailable: the combination is held by another "
              "program");
}

}  // namespace
}  // namespace velmora
