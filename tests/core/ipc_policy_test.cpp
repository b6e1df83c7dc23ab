/*
 * Checks the rules that decide which native commands a page may invoke. `ipc_policy::allowed`
 * judges a command from the calling window's label and a parsed page URL. `DocumentTrust`
 * remembers the URL of the document last recorded for the window, and `permits` applies the same
 * judgement to that URL. `command_gate` checks an invocation against both the recorded document
 * and the invocation's current URL. It reaches the dispatcher only when both pass and otherwise
 * answers the responder itself, so a document must be recorded before anything is permitted.
 */
#include "core/policy/ipc_policy.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_invocation.hpp"

namespace velmora {
namespace {

using testing::make_call;
using testing::RecordingResponder;

// Dereferences the parse result without checking it, so only text that parses may be passed here;
// unparsable addresses in the gate cases go through the invocation's current URL instead.
url::Url parsed(std::string_view text) {
    return *url::parse(text);
}

struct PolicyCase {
    const char* command;
    const char* label;
    const char* url;
    bool allowed;
};

// The rows show the rules. The label must be exactly `main`. The origin must be https on the app
// host with no user or password part, and an explicit 443 counts as the default port. The path
// starts with a lowercase locale from a fixed set and is compared segment by segment,
// case-sensitively and without percent-decoding. `begin_native_auth` is limited to the sign-in and
// sign-up pages, which refuse `paste_dictation`, and `stop_capture` accepts any path on the
// origin.
TEST(PagePolicy, DecidesFromLabelOriginAndPath) {
    const PolicyCase cases[] = {
        PolicyCase{"start_capture", "main", "https://app.velmora.io/en-us/dashboard?x=1#top", true},
        PolicyCase{"begin_native_auth", "main", "https://app.velmora.io/en-us/dashboard", false},
        PolicyCase{"begin_native_auth", "main", "https://app.velmora.io/en-us/signin", true},
        PolicyCase{"begin_native_auth", "main", "https://app.velmora.io/fr-ca/signup/", true},
        PolicyCase{"begin_native_auth", "main", "https://app.velmora.io/en-us/signin/extra", false},
        PolicyCase{"paste_dictation", "main", "https://app.velmora.io/en-us/signin", false},
        PolicyCase{"paste_dictation", "main", "https://app.velmora.io/en-ca/signup", false},
        // Stopping is admitted on every page of the app origin, so that a page
        // whose address moved away can still release the microphone.
        PolicyCase{"stop_capture", "main", "https://app.velmora.io/en-ca/signup", true},
        PolicyCase{"stop_capture", "main", "https://app.velmora.io/", true},
        PolicyCase{"stop_capture", "main", "https://app.velmora.io/go?x#y", true},
        PolicyCase{"stop_capture", "main", "https://app.velmora.io:443/en-us/dashboards", true},
        PolicyCase{"stop_capture", "dictation-overlay", "https://app.velmora.io/en-us/dashboard",
                   false},
        PolicyCase{"stop_capture", "main", "https://app.velmora.io:8443/en-us/dashboard", false},
        PolicyCase{"stop_capture", "main", "http://app.velmora.io/en-us/dashboard", false},
        PolicyCase{"stop_capture", "main", "https://user@app.velmora.io/en-us/dashboard", false},
        PolicyCase{"stop_capture", "main", "https://www.velmora.io/en-us/dashboard", false},
        PolicyCase{"stop_capture", "main", "about:blank", false},
        PolicyCase{"list_input_devices", "main", "https://app.velmora.io/en-us/orgs/123/dictation",
                   true},
        PolicyCase{"list_input_devices", "main", "https://app.velmora.io/en-us//orgs", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/EN-US/orgs", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-gb/orgs", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-us/Dashboard", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-us/dashboards", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-us", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/", false},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-us/orgs", true},
        PolicyCase{"configure_dictation", "main", "https://app.velmora.io/en-us/session", true},
        PolicyCase{"report_dictation_phase", "main", "https://app.velmora.io:443/en-us/settings",
                   true},
        PolicyCase{"report_dictation_phase", "main", "https://app.velmora.io:8443/en-us/settings",
                   false},
        PolicyCase{"report_dictation_phase", "main", "http://app.velmora.io/en-us/settings", false},
        PolicyCase{"report_dictation_phase", "main", "https://user@app.velmora.io/en-us/settings",
                   false},
        PolicyCase{"report_dictation_phase", "main", "https://:pw@app.velmora.io/en-us/settings",
                   false},
        PolicyCase{"report_dictation_phase", "main", "https://www.velmora.io/en-us/settings",
                   false},
        PolicyCase{"report_dictation_phase", "dictation-overlay",
                   "https://app.velmora.io/en-us/settings", false},
        PolicyCase{"report_dictation_phase", "Main", "https://app.velmora.io/en-us/settings",
                   false},
        PolicyCase{"any_other_name", "main", "https://app.velmora.io/en-us/orgs/x", true},
        PolicyCase{"begin_native_auth", "main", "https://app.velmora.io/en-us/%73ignin", false},
        PolicyCase{"start_capture", "main", "about:blank", false},
        PolicyCase{"start_capture", "main", "vl-dictation://localhost/en-us/orgs/x", false}};
    // The streamed command, label and URL name the failing row, since one test covers the whole
    // table.
    for (const auto& c : cases) {
        EXPECT_EQ(ipc_policy::allowed(c.command, c.label, parsed(c.url)), c.allowed)
            << c.command << " " << c.label << " " << c.url;
    }
}

TEST(DocumentTrust, RefusesUntilADocumentIsRecorded) {
    ipc_policy::DocumentTrust trust;
    // A fresh trust has no document, so even a command and label that pass the page rules are
    // refused.
    EXPECT_FALSE(trust.permits("start_capture", "main"));
    trust.record(parsed("https://app.velmora.io/en-us/orgs/1"));
    EXPECT_TRUE(trust.permits("start_capture", "main"));
    // Recording nothing forgets the earlier document rather than keeping it.
    trust.record(std::nullopt);
    EXPECT_FALSE(trust.permits("start_capture", "main"));
}

struct GateFixture : ::testing::Test {
    // Runs the gate and answers whether the dispatcher was reached.
    bool gate(const char* command, std::optional<std::string> current_url,
              std::shared_ptr<RecordingResponder> responder) {
        // The invocation carries empty JSON arguments and the `main` label; a missing current URL
        // is passed through as nullopt.
        auto call =
            make_call(command, shell::Json::object(), "main", std::move(current_url), responder);
        bool reached = false;
        // The dispatcher only marks that it was reached; its true return is what the gate passes
        // on when it dispatches.
        bool handled = ipc_policy::command_gate(trust, call, [&](shell::Invocation&) {
            reached = true;
            return true;
        });
        // The gate reports the call handled on both paths: when it dispatches and when it answers
        // a refusal itself.
        EXPECT_TRUE(handled);
        return reached;
    }

    // Shared by every gate call in a test, so each case records its own document first.
    ipc_policy::DocumentTrust trust;
};

TEST_F(GateFixture, BothTheRecordedDocumentAndTheCurrentUrlMustPass) {
    struct Case {
        std::optional<const char*> recorded;
        std::optional<std::string> current;
        bool reached;
    } cases[] = {
        {std::nullopt, "https://app.velmora.io/en-us/dashboard", false},
        {"https://app.velmora.io/en-us/dashboard", "https://app.velmora.io/en-us/dashboard", true},
        // A same-document move from a sign-in page to the dashboard stays refused.
        {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/en-us/dashboard", false},
        {"https://app.velmora.io/en-us/dashboard", "https://app.velmora.io/en-us/signin", false},
        {"https://app.velmora.io/en-us/dashboard", std::nullopt, false},
        {"https://app.velmora.io/en-us/dashboard", "not a url", false},
    };
    for (const auto& c : cases) {
        // Each case records afresh, replacing or clearing the previous case's document, so the
        // rows do not depend on one another.
        trust.record(c.recorded ? std::optional(parsed(*c.recorded)) : std::nullopt);
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_EQ(gate("start_capture", c.current, responder), c.reached)
            << c.recorded.value_or("none") << " / " << c.current.value_or("none");
        // A refusal is answered through the responder with `ok` false and one fixed message,
        // whichever of the two checks failed.
        if (!c.reached) {
            auto answer = responder->current();
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->value, "native command is unavailable on this page");
        }
    }
}

// After the dashboard is recorded, a stop passes even when the current address is the sign-in page
// or the bare origin, because stop is admitted anywhere on the origin. A start from the same
// addresses fails the current-URL check.
TEST_F(GateFixture, AStopPassesAfterTheAddressMovedWithinTheDocument) {
    trust.record(parsed("https://app.velmora.io/en-us/dashboard"));
    for (const char* moved_to :
         {"https://app.velmora.io/en-us/signin", "https://app.velmora.io/"}) {
        EXPECT_TRUE(gate("stop_capture", moved_to, std::make_shared<RecordingResponder>()))
            << moved_to;
        EXPECT_FALSE(gate("start_capture", moved_to, std::make_shared<RecordingResponder>()))
            << moved_to;
    }
    // The stop exception still needs the app host: an address on another host is refused.
    EXPECT_FALSE(gate("stop_capture", "https://www.velmora.io/en-us/dashboard",
                      std::make_shared<RecordingResponder>()));
}

}  // namespace
}  // namespace velmora
