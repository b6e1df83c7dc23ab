/*
 * Tests the native paste in two layers: the clipboard-and-keystroke sequence driven directly
 * through `paste_via_clipboard` with fakes, and the full `paste_dictation` call, which gates on an
 * armed `PasteGate`, the main window's document, focus, accessibility trust and a fetched
 * transcript. The sequence tests record each clipboard and key step as a string and compare whole
 * lists, so the order of steps is part of what is checked. The desk tests check which refusals
 * keep the arming for a later call and which use it up.
 */
#include "core/paste/native_paste.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/policy/ipc_policy.hpp"
#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/fake_keyboard.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using native_paste::PasteError;
using testing::FakeClipboard;
using testing::FakeKeyboard;
using Json = nlohmann::json;
using Steps = std::vector<std::string>;

constexpr char dashboard[] = "https://app.velmora.io/en-us/dashboard";
constexpr char job[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char earlier[] = "what the user had copied";

// Clipboard contents with two data entries and two extra advertised targets, used to check that
// restoring brings back every target and not only text.
shell::ClipboardContents image_and_text() {
    return {{{"image/png", {0x89, 'P', 'N', 'G', 0, 1, 2}}, {"UTF8_STRING", {'c', 'a', 't'}}},
            {"image/bmp", "text/plain"}};
}

struct PasteParts {
    // Starting from known text lets each test compare the restored targets against `earlier`.
    PasteParts() { clipboard.state->contents = FakeClipboard::text(earlier); }

    native_paste::PasteResult paste(const std::string& text = "dictated") {
        // Calls straight into the clipboard sequence, without the gate or any page checks.
        return native_paste::paste_via_clipboard(clipboard, keyboard, clock, text, {});
    }
    Steps clipboard_steps() { return clipboard.state->steps; }

    FakeClock clock;
    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    ScopedLogCapture log;
};

struct Sequence : ::testing::Test, PasteParts {};

// Each case injects one failure and checks the error, both step lists, the settle wait and that
// the clipboard is never left concealed.
TEST_F(Sequence, ThePasteFailsAtEachStepYetTheClipboardComesBackAndControlIsReleased) {
    using Failures = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::function<void(PasteParts&)> arrange;
        std::optional<PasteError> error;
        Steps clipboard_steps;
        Steps key_events;
    };
    // Builds an arrange step that makes the fake keyboard fail on the named key events with the
    // given messages.
    const auto failing = [](Failures failures) {
        return [failures](PasteParts& s) { s.keyboard.state->failures = failures; };
    };
    const Steps pasted = {"open", "save", "write dictated", "restore"};
    const Steps all_keys = {"open", "press control", "click v", "release control", "close"};
    const std::vector<Case> cases = {
        {"everything works", [](PasteParts&) {}, std::nullopt, pasted, all_keys},
        {"clipboard cannot be opened",
         [](PasteParts& s) { s.clipboard.state->open_error = "no display"; },
         PasteError{"clipboard", "clipboard unavailable: no display"},
         {"open"},
         {}},
        {"earlier contents unreadable: cleared after",
         [](PasteParts& s) { s.clipboard.state->save_error = "timed out"; },
         std::nullopt,
         {"open", "save", "write dictated", "clear"},
         all_keys},
        {"write fails",
         [](PasteParts& s) { s.clipboard.state->write_error = "refused"; },
         PasteError{"clipboard", "clipboard write failed: refused"},
         {"open", "save", "write dictated", "restore"},
         {}},
        {"keyboard cannot be opened",
         [](PasteParts& s) { s.keyboard.state->open_error = "no XTest"; },
         PasteError{"keyboard", "keyboard unavailable: no XTest"},
         pasted,
         {}},
        {"press fails",
         failing({{"press control", "bad key"}}),
         PasteError{"keyboard", "could not press the modifier: bad key"},
         pasted,
         {"open", "press control", "close"}},
        {"click fails", failing({{"click v", "lost"}}),
         PasteError{"keyboard", "could not send paste: lost"}, pasted, all_keys},
        {"click and release fail", failing({{"click v", "lost"}, {"release control", "stuck"}}),
         PasteError{"keyboard", "could not send paste: lost"}, pasted, all_keys},
        {"release fails", failing({{"release control", "stuck"}}),
         PasteError{"keyboard", "could not release the modifier: stuck"}, pasted, all_keys},
    };
    // Every case gets a fresh `PasteParts`, so failures set by one case cannot leak into the next.
    for (const auto& [what, arrange, error, clipboard_steps, key_events] : cases) {
        PasteParts s;
        arrange(s);
        auto result = s.paste();
        // A case with no expected error must succeed; the error itself is compared only when both
        // sides agree the call failed.
        EXPECT_EQ(result.has_value(), !error) << what;
        if (error && !result) {
            EXPECT_EQ(result.error(), *error) << what;
        }
        EXPECT_EQ(s.clipboard_steps(), clipboard_steps) << what;
        EXPECT_EQ(s.keyboard.events(), key_events) << what;
        // The 300ms wait happens only after every key was sent. An unreadable earlier clipboard
        // still counts, because it has no error and falls back to clearing.
        const bool keys_all_sent = !error;
        EXPECT_EQ(s.clock.sleeps(),
                  keys_all_sent ? std::vector{300ms} : std::vector<std::chrono::milliseconds>{})
            << what;
        EXPECT_FALSE(s.clipboard.state->concealed) << what << ": the transcript was left behind";
        // Restored contents can be compared only when the last step was a restore; after a clear
        // there is nothing to compare.
        if (clipboard_steps.back() == "restore") {
            EXPECT_EQ(s.clipboard.state->contents.targets, FakeClipboard::text(earlier).targets)
                << what;
        }
    }
}

TEST_F(Sequence, TheTranscriptIsOnTheClipboardConcealedOnlyWhileTheKeysAreServed) {
    clipboard.state->contents = image_and_text();
    // Held sleeps stop the paste inside its 300ms wait, after the keys, so the clipboard can be
    // inspected mid-paste.
    clock.hold_sleeps();
    std::thread paster([this] { EXPECT_TRUE(paste("secret words")); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    {
        // The paster thread still owns the sequence, so the fake's state is read under its mutex.
        std::lock_guard lock(clipboard.state->mutex);
        EXPECT_TRUE(clipboard.state->concealed);
        EXPECT_EQ(clipboard.state->contents.targets, FakeClipboard::text("secret words").targets);
    }
    EXPECT_EQ(keyboard.events().back(), "release control") << "keys are sent before the wait";
    clock.release_sleeps();
    paster.join();
    EXPECT_EQ(clipboard.state->contents.targets, image_and_text().targets)
        << "every target comes back";
}

// The first paste is held in its wait while the second starts; the expected steps show that the
// second opens the clipboard only after the first restored it.
TEST_F(Sequence, ASecondPasteWaitsForTheFirstOneToPutTheClipboardBack) {
    clock.hold_sleeps();
    std::thread first([this] { EXPECT_TRUE(paste("first")); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::thread second([this] { EXPECT_TRUE(paste("second")); });
    // Time for an unguarded second paste to run into the first one's wait.
    std::this_thread::sleep_for(100ms);
    clock.release_sleeps();
    first.join();
    second.join();
    EXPECT_EQ(clipboard_steps(), (Steps{"open", "save", "write first", "restore", "open", "save",
                                        "write second", "restore"}));
    EXPECT_EQ(keyboard.events(),
              (Steps{"open", "press control", "click v", "release control", "close", "open",
                     "press control", "click v", "release control", "close"}));
    EXPECT_EQ(clipboard.state->contents.targets, FakeClipboard::text(earlier).targets);
    EXPECT_FALSE(clipboard.state->concealed);
}

// When the restore fails, a clear still follows, so the transcript does not stay on the clipboard.
// The expectation lists the log line two times.
TEST_F(Sequence, AFailedRestoreIsLoggedAndTheTranscriptStillLeaves) {
    clipboard.state->restore_error = "owner vanished";
    EXPECT_TRUE(paste());
    EXPECT_EQ(clipboard_steps(), (Steps{"open", "save", "write dictated", "restore", "clear"}));
    EXPECT_EQ(log.lines(), (Steps{"[paste] could not put the clipboard back: owner vanished",
                                  "[paste] could not put the clipboard back: owner vanished"}));
}

// The program as a page sees it: the dashboard in an unfocused main window,
// an armed gate, and a service that serves the job's transcript.
struct Desk {
    // The main window exists, shows the dashboard, and that URL is recorded as the trusted
    // document, matching `current_url`. The gate is armed last, at the fake clock's current time.
    Desk() {
        shell::WindowSpec spec;
        spec.label = main_window::label;
        EXPECT_TRUE(app.create_window(spec));
        main = app.fake_window(main_window::label);
        main->current_url = dashboard;
        trust->record(url::parse(dashboard).value());
        shell::Cookie session;
        session.name = "access_token";
        session.value = "v";
        session.http_only = true;
        cookies->stores[main_window::label] = {session};
        serve("\xf0\x9f\x98\x80 a");
        clipboard->state->contents = FakeClipboard::text(earlier);
        gate->arm(app.fake_clock);
    }

    // Created at the fake clock's start, when the gate is armed.
    void serve(std::string text) {
        // Success envelope for the job's record; the tests vary only its text.
        Json answer = {{"success", true},
                       {"data",
                        {{"id", job},
                         {"status", "COMPLETED"},
                         {"createdAt", "2024-01-01T00:00:00Z"},
                         {"text", std::move(text)}}}};
        // The JSON is dumped once and captured by value, so every request, however many, gets the
        // same 200 body.
        https->answer = [body = answer.dump()](const shell::HttpsRequest&) {
            return shell::HttpsResponse{200, body};
        };
    }

    tl::expected<shell::Json, shell::Json> paste_dictation() {
        return native_paste::paste_dictation(context, job);
    }
    // Armed means the gate still holds an arming; a paste that uses it up clears this.
    bool armed() { return gate->state()->armed.has_value(); }
    // No clipboard step at all means the refusal came before the clipboard was opened.
    bool clipboard_untouched() { return clipboard->state->steps.empty(); }

    testing::FakeApp app;
    std::shared_ptr<testing::FakeWindow> main;
    std::shared_ptr<PasteGate> gate = std::make_shared<PasteGate>();
    std::shared_ptr<ipc_policy::DocumentTrust> trust =
        std::make_shared<ipc_policy::DocumentTrust>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<testing::FakeCookies> cookies = std::make_shared<testing::FakeCookies>();
    std::shared_ptr<testing::FakeHttps> https = std::make_shared<testing::FakeHttps>();
    // Holds references to the members above, which are declared and built before it. A `Desk` must
    // therefore stay where it was constructed.
    native_paste::Context context{
        app,    app.runtime(), app.clock(), *gate,
        *trust, *clipboard,    *keyboard,   {app, app.clock(), *cookies, *https}};
};

struct Paste : ::testing::Test, Desk {};

Json error_of(std::string code, std::string message) {
    return {{"code", std::move(code)}, {"message", std::move(message)}};
}

TEST_F(Paste, AVerifiedTranscriptIsPastedAndCountedInCharacters) {
    // The served text has more bytes than the expected count of 3, so the count is not in bytes.
    EXPECT_EQ(paste_dictation(), (Json{{"characters", 3}}));
    EXPECT_EQ(clipboard->state->steps,
              (Steps{"open", "save", "write \xf0\x9f\x98\x80 a", "restore"}));
    // The accessibility trust check runs before the keyboard is opened.
    EXPECT_EQ(keyboard->events(), (Steps{"trust check", "open", "press control", "click v",
                                         "release control", "close"}));
    EXPECT_FALSE(armed());
    EXPECT_EQ(paste_dictation(),
              tl::unexpected(error_of("not_armed", "no native dictation is awaiting a paste")))
        << "one arming, one paste";
    // Only the first call fetched; the second is refused before any request.
    EXPECT_EQ(https->sent().size(), 1u) << "nothing is fetched once the gate is spent";
}

TEST_F(Paste, NothingArmedSendsNoRequest) {
    gate->disarm();
    EXPECT_EQ(paste_dictation(),
              tl::unexpected(error_of("not_armed", "no native dictation is awaiting a paste")));
    EXPECT_TRUE(https->sent().empty());
}

TEST_F(Paste, AnUnverifiedTranscriptKeepsTheArming) {
    // A failed fetch refuses with `unverified` before the arming is touched.
    https->answer = [](const shell::HttpsRequest&) { return shell::HttpsResponse{500, ""}; };
    EXPECT_EQ(paste_dictation(),
              tl::unexpected(error_of("unverified", "dictation is unavailable for this session")));
    EXPECT_TRUE(armed());
    EXPECT_TRUE(clipboard_untouched());
}

TEST_F(Paste, ChecksBeforeTheArmingIsUsedUpLeaveItForALaterCall) {
    struct Case {
        const char* what;
        std::function<void(Desk&)> arrange;
        Json error;
    };
    // Every case refuses before the arming is used up, so each checks that the gate stays armed
    // and the clipboard unopened. A missing main window reports `unverified` here, but
    // `unavailable` from `paste_task`.
    const std::vector<Case> cases = {
        {"main window gone", [](Desk& p) { p.app.created.clear(); },
         error_of("unverified", "main window unavailable")},
        {"page has no URL", [](Desk& p) { p.main->current_url.reset(); },
         error_of("unavailable", "page unavailable")},
        {"moved to the sign-in page",
         [](Desk& p) { p.main->current_url = "https://app.velmora.io/en-us/signin"; },
         error_of("not_armed", "the dictation document changed")},
        {"another document started loading",
         [](Desk& p) {
             // Recording a newer URL in the trust, while the window still reports the dashboard,
             // counts as a changed document.
             p.trust->record(url::parse("https://app.velmora.io/en-us/signup").value());
         },
         error_of("not_armed", "the dictation document changed")},
        {"main window in front", [](Desk& p) { p.main->focused = true; },
         error_of("app_in_front", "Velmora is the application in front")},
        {"no trust", [](Desk& p) { p.keyboard->state->trusted = false; },
         error_of("accessibility", "Accessibility permission has not been granted")},
        {"text of blanks only", [](Desk& p) { p.serve(" \n\t\n "); },
         error_of("not_armed", "cannot paste empty text")},
        {"hidden character", [](Desk& p) { p.serve("rm\xe2\x80\x8b -rf"); },
         error_of("not_armed", "text contains invisible characters")},
    };
    for (const auto& [what, arrange, error] : cases) {
        Desk p;
        arrange(p);
        EXPECT_EQ(p.paste_dictation(), tl::unexpected(error)) << what;
        EXPECT_TRUE(p.armed()) << what;
        EXPECT_TRUE(p.clipboard_untouched()) << what;
    }
}

TEST_F(Paste, ThePasteTaskFindsNoWindowWhenItIsGoneAfterTheFetch) {
    // A permit taken by hand, as if after the fetch; holding it does not by itself spend the
    // arming.
    auto permit = *gate->permit(app.fake_clock);
    app.created.clear();
    EXPECT_EQ(native_paste::paste_task(context, "text", permit, {}),
              tl::unexpected(PasteError{"unavailable", "main window unavailable"}));
    EXPECT_TRUE(armed());
}

// An `app_in_front` refusal keeps the arming, and that arming is still usable 359s after it was
// made.
TEST_F(Paste, TheMainWindowInFrontWaitsForTheUserToSwitchAway) {
    main->focused = true;
    EXPECT_FALSE(paste_dictation());
    main->focused = false;
    app.fake_clock.advance(359s);
    EXPECT_TRUE(paste_dictation());
}

TEST_F(Paste, AnotherArmingDuringTheFetchWinsOverThePermitTakenBefore) {
    // Wraps the original answer so a fresh arming happens mid-fetch, after the permit was taken.
    https->answer = [this, body = https->answer](const shell::HttpsRequest& request) {
        gate->arm(app.fake_clock);
        return body(request);
    };
    // The permit from before the fetch no longer matches the gate's current arming, so the paste
    // is refused.
    EXPECT_EQ(paste_dictation(),
              tl::unexpected(
                  error_of("not_armed", "paste does not belong to the current native dictation")));
    EXPECT_TRUE(armed()) << "the newer arming is untouched";
    EXPECT_TRUE(clipboard_untouched());
}

// Once the paste reaches the clipboard the arming is spent even if the paste then fails, unlike
// the checks above.
TEST_F(Paste, AClipboardOrKeyboardFailureStillUsesTheArmingUp) {
    clipboard->state->open_error = "no owner";
    EXPECT_EQ(paste_dictation(),
              tl::unexpected(error_of("clipboard", "clipboard unavailable: no owner")));
    EXPECT_FALSE(armed());
}

}  // namespace
}  // namespace velmora
