/*
 * Tests the page-call path. parse_call_arguments takes argument text only when it is whole JSON
 * nested at most 256 levels. dispatch_page_call checks a message's shape, then asks the host's
 * permission function, then hands the call to the entry function, answering through a responder.
 * Pipeline supplies a host that records each check and entry, refuses "refused", reports "unknown"
 * as not found and throws for "throws". The last test pins the exact texts of reply envelopes and
 * channel delivery.
 */
#include "shell/page_call.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fakes/fake_invocation.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using shell::Json;
using testing::FakeCallSource;
using testing::RecordingResponder;

// nested(3) gives "[[[1]]]".
std::string nested(int levels, std::string_view inner = "1") {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

// An object's brace counts as a level, so {"a": plus 255 brackets is 256 deep. An escaped quote
// does not end a string, but an escaped backslash lets the next quote end it, so the brackets
// after "\\\\" do count.
TEST(CallArguments, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(256), true},
        {nested(257), false},
        {"{\"a\":" + nested(255) + "}", true},
        {"{\"a\":" + nested(256) + "}", false},
        // Brackets inside strings, also after escaped quotes and backslashes, do not count.
        {"{\"text\":\"" + std::string(1000, '[') + "\"}", true},
        {"{\"text\":\"\\\"" + std::string(1000, '{') + "\"}", true},
        {"[\"\\\\\"," + nested(255) + "]", true},
        {"[\"\\\\\"," + nested(256) + "]", false},
    };
    for (const auto& c : cases) {
        auto parsed = shell::parse_call_arguments(c.text);
        if (c.accepted) {
            EXPECT_TRUE(parsed) << c.text.substr(0, 80) << ": " << parsed.error();
        } else {
            ASSERT_FALSE(parsed) << c.text.substr(0, 80);
            EXPECT_EQ(parsed.error(), "the arguments nest deeper than 256 levels");
        }
    }
}

TEST(CallArguments, TextThatIsNotJsonIsRefused) {
    // Closing brackets first would let a later run go deeper than the limit.
    // The JSON reader would stop at a NUL and take what stands before it.
    for (const std::string& text :
         {std::string(), std::string("{"), std::string("{\"a\":}"), std::string("[1,]"),
          std::string("{\"a\":1}x"), "]]]]" + nested(257), std::string("[1]\0x", 5),
          std::string("{\"jobId\":\"a\"}") + '\0'}) {
        auto parsed = shell::parse_call_arguments(text);
        ASSERT_FALSE(parsed) << text.substr(0, 80);
        EXPECT_EQ(parsed.error(), "the arguments are not valid JSON");
    }
    // Valid argument text parses to a Json value equal to the object it spells.
    EXPECT_EQ(*shell::parse_call_arguments(R"({"jobId":"a","n":[1,2]})"),
              (Json{{"jobId", "a"}, {"n", {1, 2}}}));
}

// Runs one page message through the pipeline with a recording entry.
struct Pipeline {
    // Each call gets a fresh responder and a source labelled "main" with the given URL, while host
    // is shared, so checked and entered build up over calls on one Pipeline.
    std::shared_ptr<RecordingResponder> call(std::string_view message,
                                             std::optional<std::string> url = "https://x/") {
        auto responder = std::make_shared<RecordingResponder>();
        shell::dispatch_page_call(message, std::make_shared<FakeCallSource>("main", url), responder,
                                  host);
        return responder;
    }

    std::vector<std::string> checked;
    std::vector<shell::Invocation> entered;
    shell::PageCallHost host{
        [this](std::string_view command, std::string_view label, std::string_view url) {
            checked.push_back(std::string(command) + "|" + std::string(label) + "|" +
                              std::string(url));
            return command != "refused";
        },
        [this](shell::Invocation& call) {
            if (call.command == "throws") {
                throw std::runtime_error("body broke");
            }
            if (call.command == "unknown") {
                return false;
            }
            entered.push_back(call);
            return true;
        }};
};

TEST(PageCall, MalformedMessagesAreRefusedBeforeThePermissions) {
    // A message must be a JSON object with a string "command" and "args" given as a string.
    // Anything else, an args object included, is answered "malformed page call" before any
    // permission check.
    for (const char* message :
         {"", "not json", "[]", R"({"args":"{}"})", R"({"command":1,"args":"{}"})",
          R"({"command":"stop_capture"})", R"({"command":"stop_capture","args":{}})"}) {
        Pipeline pipeline;
        auto answer = pipeline.call(message)->current();
        ASSERT_TRUE(answer) << message;
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, "malformed page call") << message;
        EXPECT_TRUE(pipeline.checked.empty());
    }
    // The JSON reader would stop at the NUL and take the call before it.
    Pipeline pipeline;
    auto answer =
        pipeline.call(std::string(R"({"command":"stop_capture","args":"{}"})") + '\0' + "tail")
            ->current();
    EXPECT_EQ(answer->value, "malformed page call");
    // The NUL and the tail make the whole message invalid, so nothing reaches the check.
    EXPECT_TRUE(pipeline.checked.empty());
}

// A refused check answers "Command X not allowed by ACL" and never reaches the entry; an entry
// returning false answers "Command X not found".
TEST(PageCall, EachStageAnswersWithItsOwnRefusal) {
    Pipeline pipeline;
    auto refused =
        pipeline.call(R"({"command":"refused","args":"{}"})", "https://app/x")->current();
    EXPECT_EQ(refused->value, "Command refused not allowed by ACL");
    EXPECT_EQ(pipeline.checked, std::vector<std::string>{"refused|main|https://app/x"});

    auto unknown = pipeline.call(R"({"command":"unknown","args":"{}"})")->current();
    EXPECT_EQ(unknown->value, "Command unknown not found");

    // A page with no address yet is checked as the empty URL.
    pipeline.call(R"({"command":"refused","args":"{}"})", std::nullopt);
    EXPECT_EQ(pipeline.checked.back(), "refused|main|");
    EXPECT_TRUE(pipeline.entered.empty());
}

// Argument text that is not JSON still reaches the entry with payload_error set, and the pipeline
// leaves the answer to the entry; valid text arrives as payload with no error.
TEST(PageCall, UnreadableArgumentsReachTheEntryAsAPayloadError) {
    Pipeline pipeline;
    auto responder = pipeline.call(R"({"command":"paste_dictation","args":"{\"jobId\":"})");
    ASSERT_EQ(pipeline.entered.size(), 1u);
    EXPECT_EQ(pipeline.entered[0].payload_error, "the arguments are not valid JSON");
    EXPECT_FALSE(responder->current()) << "the entry answers, not the pipeline";

    pipeline.call(R"({"command":"paste_dictation","args":"{\"jobId\":\"j\"}"})");
    ASSERT_EQ(pipeline.entered.size(), 2u);
    EXPECT_FALSE(pipeline.entered[1].payload_error);
    EXPECT_EQ(pipeline.entered[1].payload, (Json{{"jobId", "j"}}));
}

// The exception is caught, answered exactly once as "Command throws failed", and logged as a
// single line carrying its what() text.
TEST(PageCall, AnEntryThatThrowsStillAnswersOnceAndLogsOneLine) {
    ScopedLogCapture log;
    Pipeline pipeline;
    auto responder = pipeline.call(R"({"command":"throws","args":"{}"})");
    ASSERT_TRUE(responder->current());
    EXPECT_EQ(responder->current()->value, "Command throws failed");
    EXPECT_EQ(responder->answers(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[shell] command throws failed: body broke"});
}

TEST(PageCall, RepliesAndChannelEntriesAreTheTextsThePageReads) {
    // With plain Json the envelope's keys come out sorted ("error" before "ok"), while an
    // OrderedJson value keeps its own order. Invalid UTF-8 is replaced by U+FFFD.
    EXPECT_EQ(shell::reply_envelope(true, nullptr), R"({"ok":true,"value":null})");
    EXPECT_EQ(shell::reply_envelope(false, "no"), R"({"error":"no","ok":false})");
    // An answer's keys reach the page in the order they were written.
    shell::OrderedJson info{{"sampleRate", 48000}, {"channels", 1}};
    EXPECT_EQ(shell::reply_envelope(true, info),
              R"({"ok":true,"value":{"sampleRate":48000,"channels":1}})");
    // Invalid UTF-8 from a body never breaks the reply.
    EXPECT_EQ(shell::reply_envelope(false, std::string("\xff")),
              "{\"error\":\"\xEF\xBF\xBD\",\"ok\":false}");

    const std::uint8_t bytes[] = {0x00, 0x00, 0xc0, 0x3e};
    // A byte entry is [channel, "b", base64 of the bytes], with the channel name JSON-escaped; a
    // JSON entry is [channel, "j", value].
    EXPECT_EQ(shell::channel_bytes_entry("c\"1", bytes), R"(["c\"1","b","AADAPg=="])");
    EXPECT_EQ(shell::channel_json_entry("c1", Json{{"error", "x"}}), R"(["c1","j",{"error":"x"}])");
    // The comma-joined entries are wrapped in one array and passed to __deliver, only when
    // window.__VELMORA__ exists.
    EXPECT_EQ(shell::channel_delivery_script("[1],[2]"),
              "window.__VELMORA__&&window.__VELMORA__.__deliver([[1],[2]]);");
}

}  // namespace
}  // namespace velmora
