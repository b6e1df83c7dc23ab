/*
 * Tests the command layer: the per-command argument readers, reading dictation labels, and
 * command_dispatcher routing calls to the bodies installed in CommandBodies. read_error sends a
 * call to its command's reader and keeps only the error text, which the argument table checks for
 * exact wording. The dispatcher tests build each call with a RecordingResponder, then wait for its
 * answer or read it at once. Synchronous bodies have answered by the time the dispatcher returns,
 * and asynchronous ones run as tasks that answer later.
 */
#include "core/commands/commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/fake_app.hpp"
#include "fakes/fake_invocation.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using shell::Json;
using testing::FakeApp;
using testing::make_call;
using testing::RecordingResponder;

// error is nullopt when the payload must be read without error, and otherwise the exact error text
// expected.
struct ArgumentCase {
    const char* command;
    Json payload;
    std::optional<std::string> error;  // none: the arguments are read
};

// Any command name not matched here falls through to read_paste_dictation, so the table may use
// only these five names.
std::optional<std::string> read_error(shell::Invocation& call) {
    // Generic, so the same reduction to optional error text works for each reader's result type.
    auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) {
            return std::nullopt;
        }
        return result.error();
    };
    const auto& name = call.command;
    if (name == "begin_native_auth") {
        return error_of(commands::read_begin_native_auth(call));
    }
    if (name == "configure_dictation") {
        return error_of(commands::read_configure_dictation(call));
    }
    if (name == "report_dictation_phase") {
        return error_of(commands::read_report_dictation_phase(call));
    }
    if (name == "start_capture") {
        return error_of(commands::read_start_capture(call));
    }
    return error_of(commands::read_paste_dictation(call));
}

// Keys match exactly and by case. null counts as missing for a required key but is accepted for an
// optional one, and a non-object payload reports its first required key as missing. Every error
// names the key and the command before the reader's detail.
TEST(Arguments, AreReadByExactKeyWithErrorsNamingCommandAndKey) {
    const Json labels = {
        {"starting", "S"}, {"listening", "L"}, {"tray_start", "A"}, {"tray_stop", "B"}};
    const ArgumentCase cases[] = {
        ArgumentCase{"begin_native_auth", {{"provider", "google"}}, std::nullopt},
        ArgumentCase{"begin_native_auth", {{"provider", "sso"}, {"email", nullptr}}, std::nullopt},
        ArgumentCase{"begin_native_auth",
                     {{"email", "a@b"}},
                     "invalid args `provider` for command `begin_native_auth`: command "
                     "begin_native_auth missing required key provider"},
        ArgumentCase{"begin_native_auth",
                     {{"provider", nullptr}},
                     "invalid args `provider` for command `begin_native_auth`: command "
                     "begin_native_auth missing required key provider"},
        ArgumentCase{"begin_native_auth",
                     {{"provider", 7}},
                     "invalid args `provider` for command `begin_native_auth`: invalid type: "
                     "integer `7`, expected a string"},
        ArgumentCase{"begin_native_auth",
                     {{"Provider", "google"}},
                     "invalid args `provider` for command `begin_native_auth`: command "
                     "begin_native_auth missing required key provider"},
        ArgumentCase{"begin_native_auth",
                     {{"provider", "google"}, {"email", {1, 2}}},
                     "invalid args `email` for command `begin_native_auth`: invalid type: "
                     "sequence, expected a string"},
        ArgumentCase{"begin_native_auth", Json("provider"),
                     "invalid args `provider` for command `begin_native_auth`: command "
                     "begin_native_auth missing required key provider"},
        ArgumentCase{"configure_dictation", {{"labels", labels}}, std::nullopt},
        ArgumentCase{"configure_dictation",
                     {{"hotkey", "Alt+KeyD"}},
                     "invalid args `labels` for command `configure_dictation`: command "
                     "configure_dictation missing required key labels"},
        ArgumentCase{"configure_dictation",
                     {{"hotkey", 5}},
                     "invalid args `hotkey` for command `configure_dictation`: invalid type: "
                     "integer `5`, expected a string"},
        ArgumentCase{"configure_dictation",
                     {{"labels", {{"starting", "S"}}}},
                     "invalid args `labels` for command `configure_dictation`: missing field "
                     "`listening`"},
        ArgumentCase{"configure_dictation",
                     {{"labels", Json::array({"a", "b", "c"})}},
                     "invalid args `labels` for command `configure_dictation`: invalid length 3, "
                     "expected struct Labels with 4 elements"},
        ArgumentCase{
            "report_dictation_phase", {{"phase", "recording"}, {"label", ""}}, std::nullopt},
        ArgumentCase{"report_dictation_phase",
                     {{"phase", "recording"}, {"label", ""}, {"code", 3}},
                     "invalid args `code` for command `report_dictation_phase`: invalid type: "
                     "integer `3`, expected a string"},
        ArgumentCase{"report_dictation_phase",
                     {{"phase", "recording"}},
                     "invalid args `label` for command `report_dictation_phase`: command "
                     "report_dictation_phase missing required key label"},
        ArgumentCase{"start_capture", {{"onSamples", {{"channel", 1}}}}, std::nullopt},
        ArgumentCase{"start_capture",
                     {{"deviceId", nullptr}, {"onSamples", {{"channel", 1}}}},
                     std::nullopt},
        ArgumentCase{"start_capture",
                     {{"deviceId", "Mic"}},
                     "invalid args `onSamples` for command `start_capture`: command "
                     "start_capture missing required key onSamples"},
        ArgumentCase{"start_capture",
                     {{"onSamples", "channel"}},
                     "invalid args `onSamples` for command `start_capture`: invalid type: string "
                     "\"channel\", expected a page channel"},
        // A long text is cut before the character that straddles the limit, never inside it.
        ArgumentCase{
            "start_capture",
            {{"onSamples", std::string(39, 'a') + "\u00e9t\u00e9"}},
            "invalid args `onSamples` for command `start_capture`: invalid type: string \"" +
                std::string(39, 'a') + "\u2026\", expected a page channel"},
        ArgumentCase{"paste_dictation", {{"jobId", "x"}}, std::nullopt},
        ArgumentCase{"paste_dictation",
                     {{"jobid", "x"}},
                     "invalid args `jobId` for command `paste_dictation`: command "
                     "paste_dictation missing required key jobId"},
        ArgumentCase{"paste_dictation",
                     {{"jobId", {{"nested", {{"deep", 1}}}}}},
                     "invalid args `jobId` for command `paste_dictation`: invalid type: map, "
                     "expected a string"}};
    // Each case gets a fresh call built from its command name and payload.
    for (const auto& c : cases) {
        auto call = make_call(c.command, c.payload);
        EXPECT_EQ(read_error(call), c.error) << c.command << " " << c.payload.dump();
    }
}

// An unreadable payload is blamed on the first key each reader asks for: hotkey, deviceId and
// jobId, even though hotkey and deviceId are optional.
TEST(Arguments, AnUnreadablePayloadFailsAtTheFirstArgument) {
    auto call = make_call("configure_dictation", Json());
    call.payload_error = "the arguments are not valid JSON";
    EXPECT_EQ(commands::read_configure_dictation(call).error(),
              "invalid args `hotkey` for command `configure_dictation`: the arguments are not "
              "valid JSON");
    call.command = "start_capture";
    EXPECT_EQ(commands::read_start_capture(call).error(),
              "invalid args `deviceId` for command `start_capture`: the arguments are not valid "
              "JSON");
    call.command = "paste_dictation";
    EXPECT_EQ(commands::read_paste_dictation(call).error(),
              "invalid args `jobId` for command `paste_dictation`: the arguments are not valid "
              "JSON");
}

// Objects are read by field name and ignore unknown keys, and arrays by position in the order
// starting, listening, tray_start, tray_stop. Any other JSON type is refused.
TEST(Labels, ReadFromObjectsArraysAndNothingElse) {
    auto object = dictation::read_labels(
        {{"starting", "a"}, {"listening", "b"}, {"tray_start", "c"}, {"tray_stop", "d"}, {"x", 1}});
    ASSERT_TRUE(object);
    EXPECT_EQ(object->tray_stop, "d");
    auto array = dictation::read_labels(Json::array({"a", "b", "c", "d"}));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->listening, "b");
    EXPECT_EQ(dictation::read_labels({{"starting", "a"}, {"listening", "b"}}).error(),
              "missing field `tray_start`");
    EXPECT_EQ(dictation::read_labels(Json::array({"a", "b", "c", "d", "e"})).error(),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(dictation::read_labels(Json::array({"a", "b", 3, "d"})).error(),
              "invalid type: integer `3`, expected a string");
    EXPECT_EQ(dictation::read_labels(Json(true)).error(),
              "invalid type: boolean `true`, expected struct Labels");
    EXPECT_EQ(dictation::Labels{}.starting, "Starting\u2026");
}

struct DispatcherFixture : ::testing::Test {
    // When the command is expected to be handled, this waits for the answer, since asynchronous
    // bodies answer later. Otherwise it reads the current answer without waiting, which should be
    // empty.
    std::optional<RecordingResponder::Answer> dispatch(const char* command, Json payload,
                                                       bool expect_handled = true) {
        auto responder = std::make_shared<RecordingResponder>();
        auto call = make_call(command, std::move(payload), "main", std::nullopt, responder);
        // command_dispatcher returns whether it recognised the command, separately from how the
        // body answered.
        EXPECT_EQ(commands::command_dispatcher(app.runtime(), bodies, call), expect_handled)
            << command;
        return expect_handled ? responder->wait() : responder->current();
    }

    FakeApp app;
    commands::CommandBodies bodies;
    std::vector<std::string> ran;
};

TEST_F(DispatcherFixture, UnknownCommandsAreNotHandled) {
    // Only exact lowercase names are dispatched; case, trailing space, hyphens and the empty name
    // are all left unhandled.
    for (const char* name : {"STOP_CAPTURE", "stop_capture ", "stop-capture", "nope", ""}) {
        EXPECT_FALSE(dispatch(name, Json::object(), false)) << name;
    }
}

TEST_F(DispatcherFixture, SynchronousBodiesAnswerBeforeReturning) {
    bodies.stop_capture = [this]() -> commands::SyncResult {
        ran.push_back("stop");
        return {};
    };
    bodies.report_dictation_phase =
        [this](commands::ReportDictationPhaseArgs args) -> commands::SyncResult {
        ran.push_back(args.phase);
        return tl::unexpected(std::string("unknown dictation phase"));
    };
    auto responder = std::make_shared<RecordingResponder>();
    // stop_capture takes no arguments, so even a bare string payload is accepted.
    auto call = make_call("stop_capture", Json("anything"), "main", std::nullopt, responder);
    EXPECT_TRUE(commands::command_dispatcher(app.runtime(), bodies, call));
    // Read without waiting: a synchronous body has answered before command_dispatcher returns.
    ASSERT_TRUE(responder->current());
    EXPECT_TRUE(responder->current()->ok);
    EXPECT_EQ(responder->current()->value, nullptr);

    auto refused = dispatch("report_dictation_phase", {{"phase", "x"}, {"label", "y"}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "unknown dictation phase");

    // A missing required label answers an error without running the body, so ran ends with only
    // "stop" and "x".
    auto missing = dispatch("report_dictation_phase", {{"phase", "x"}});
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(ran, (std::vector<std::string>{"stop", "x"}));
}

TEST_F(DispatcherFixture, AsynchronousBodiesRunAsTasksAndAnswerTheirValueOrError) {
    bodies.paste_dictation = [](commands::PasteDictationArgs args) -> commands::AsyncResult {
        if (args.job_id == "bad") {
            // An asynchronous error is passed to the page as this JSON object unchanged, not as a
            // string.
            return tl::unexpected(Json{{"code", "unverified"}, {"message", "no"}});
        }
        return Json{{"characters", 5}};
    };
    bodies.list_input_devices = []() -> commands::AsyncResult {
        return Json::array({{{"id", "Mic"}}});
    };
    auto pasted = dispatch("paste_dictation", {{"jobId", "good"}});
    EXPECT_TRUE(pasted->ok);
    EXPECT_EQ(pasted->value, (Json{{"characters", 5}}));
    auto refused = dispatch("paste_dictation", {{"jobId", "bad"}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, (Json{{"code", "unverified"}, {"message", "no"}}));
    // An array payload has no jobId, so the reader's string error is the answer.
    auto missing = dispatch("paste_dictation", Json::array());
    EXPECT_FALSE(missing->ok);
    EXPECT_TRUE(missing->value.is_string());
    // list_input_devices reads no arguments, so the payload 42 is ignored.
    auto devices = dispatch("list_input_devices", Json(42));
    EXPECT_TRUE(devices->ok);
    EXPECT_EQ(devices->value[0]["id"], "Mic");
}

// An exception thrown by an asynchronous body becomes a failed answer naming the command, and also
// one log line under the shell tag.
TEST_F(DispatcherFixture, AnAsynchronousBodyThatThrowsAnswersAClearError) {
    ScopedLogCapture log;
    bodies.list_input_devices = []() -> commands::AsyncResult {
        throw std::runtime_error("device table broke");
    };
    auto answer = dispatch("list_input_devices", Json::object());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "Command list_input_devices failed: device table broke");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[shell] command list_input_devices failed: device table broke"});
}

}  // namespace
}  // namespace velmora
