/*
 * Tests the transcript module's three steps. normalise tidies whitespace in dictation text.
 * verified_text accepts a server answer only when it is the completed job with this id, has a
 * creation time inside a window around the arming and has text within a length limit. fetch reads
 * the main window's session cookie, sends one GET, and checks status, size, JSON and UTF-8 before
 * handing the answer to verification. Session builds a fake app, cookie store and HTTPS client
 * whose defaults yield a successful fetch, so each test changes one thing and checks the exact
 * error text and whether a request went out.
 */
#include "core/paste/transcript_fetch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_https.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using transcript::fetch;
using transcript::normalise;
using transcript::verified_text;

// The canonical lower-case hyphenated id. verified_text compares data.id with it exactly, so
// another spelling of the same UUID is refused there even though fetch accepts such spellings as
// input.
constexpr char job[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Tests take now as 60 s later, so the accepted createdAt range runs from 5 s before this instant
// to 5 s after now.
constexpr std::int64_t armed_seconds = 1'704'067'200;  // 2024-01-01T00:00:00Z

// Whole seconds after the epoch; the epoch tests subtract from at_seconds(0) to get an instant
// just before it.
std::chrono::system_clock::time_point at_seconds(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A well-formed answer for job; only createdAt and text vary, and text defaults to the string the
// tests expect back.
Json answer_created_at(std::string created_at, Json text = "Hello world") {
    return {{"success", true},
            {"data",
             {{"id", job},
              {"status", "COMPLETED"},
              {"createdAt", std::move(created_at)},
              {"text", std::move(text)}}}};
}

// createdAt is 30 s after the arming, inside the window, so this answer verifies unchanged as
// "Hello world".
Json good_answer() {
    return answer_created_at("2024-01-01T00:00:30Z");
}

TEST(Normalise, TrimsEachLineCollapsesBlanksAndDropsEmptyLines) {
    // Runs of spaces and tabs collapse to one space, ends of lines are trimmed (a CR before LF
    // goes, a CR mid-line stays), and blank lines vanish. The two-byte pair in the middle survives
    // untouched even as a run, while the three-byte sequence around "wide" is trimmed like
    // ordinary space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  one \t two  \r\n\n third", "one two\nthird"},
        {"", ""},
        {"  \n \t\n", ""},
        {"a\t\t b", "a b"},
        {"a\r b", "a\r b"},
        {"a\xc2\xa0\xc2\xa0"
         "b",
         "a\xc2\xa0\xc2\xa0"
         "b"},
        {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},
        {"x\n\n\ny\n", "x\ny"},
    };
    for (const auto& [text, normalised] : cases) {
        // Streaming the input names the failing case in the report.
        EXPECT_EQ(normalise(text), normalised) << text;
    }
}

TEST(VerifiedText, AcceptsOnlyTheCompletedJobOfThisArming) {
    const auto armed = at_seconds(armed_seconds);
    const auto now = at_seconds(armed_seconds + 60);
    // The error texts are compared whole, so any rewording fails these cases.
    const std::string not_completed = "dictation is not a completed server result";
    const std::string no_timestamp = "dictation timestamp unavailable";
    const std::string outside = "dictation does not belong to this native recording";
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        tl::expected<std::string, std::string> expected;
    };
    // Each case makes one change to a fresh good_answer. Window trace: arming 00:00:00, now
    // 00:01:00; 23:59:55 (5 s before) passes, 23:59:54 fails, and 23:59:54.1 also fails because
    // the fraction is dropped first. Offsets are applied: 02:00:30+02:00 is 00:00:30Z, inside,
    // while 00:00:30+02:00 is 22:00:30Z the day before. The length limit counts raw text: 19,999
    // 'x' plus two spaces is 20,001 characters and is refused although it normalises to 19,999.
    // Empty text is a valid result.
    const std::vector<Case> cases = {
        {"as served", [](Json&) {}, "Hello world"},
        {"extra members ignored", [](Json& a) { a["data"]["extra"] = 1; }, "Hello world"},
        {"not an object", [](Json& a) { a = Json::array({1}); }, tl::unexpected(not_completed)},
        {"success false", [](Json& a) { a["success"] = false; }, tl::unexpected(not_completed)},
        {"success as text", [](Json& a) { a["success"] = "true"; }, tl::unexpected(not_completed)},
        {"success missing", [](Json& a) { a.erase("success"); }, tl::unexpected(not_completed)},
        {"data missing", [](Json& a) { a.erase("data"); }, tl::unexpected(not_completed)},
        {"data a list", [](Json& a) { a["data"] = Json::array(); }, tl::unexpected(not_completed)},
        {"another id", [](Json& a) { a["data"]["id"] = "1f8fad5b-d9cb-469f-a165-70867728950e"; },
         tl::unexpected(not_completed)},
        {"upper-case id", [](Json& a) { a["data"]["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
         tl::unexpected(not_completed)},
        {"id as number", [](Json& a) { a["data"]["id"] = 7; }, tl::unexpected(not_completed)},
        {"status lower case", [](Json& a) { a["data"]["status"] = "completed"; },
         tl::unexpected(not_completed)},
        {"status pending", [](Json& a) { a["data"]["status"] = "PENDING"; },
         tl::unexpected(not_completed)},
        {"createdAt missing", [](Json& a) { a["data"].erase("createdAt"); },
         tl::unexpected(no_timestamp)},
        {"createdAt a number", [](Json& a) { a["data"]["createdAt"] = armed_seconds; },
         tl::unexpected(no_timestamp)},
        {"createdAt not RFC 3339", [](Json& a) { a["data"]["createdAt"] = "2024-01-01 00:00:30"; },
         tl::unexpected(no_timestamp)},
        {"5 s before the arming", [](Json& a) { a["data"]["createdAt"] = "2023-12-31T23:59:55Z"; },
         "Hello world"},
        {"5.9 s before, fraction dropped",
         [](Json& a) { a["data"]["createdAt"] = "2023-12-31T23:59:54.1Z"; },
         tl::unexpected(outside)},
        {"6 s before the arming", [](Json& a) { a["data"]["createdAt"] = "2023-12-31T23:59:54Z"; },
         tl::unexpected(outside)},
        {"5 s after now", [](Json& a) { a["data"]["createdAt"] = "2024-01-01T00:01:05Z"; },
         "Hello world"},
        {"6 s after now", [](Json& a) { a["data"]["createdAt"] = "2024-01-01T00:01:06Z"; },
         tl::unexpected(outside)},
        {"offset applied", [](Json& a) { a["data"]["createdAt"] = "2024-01-01T02:00:30+02:00"; },
         "Hello world"},
        {"offset making it old",
         [](Json& a) { a["data"]["createdAt"] = "2024-01-01T00:00:30+02:00"; },
         tl::unexpected(outside)},
        {"text missing", [](Json& a) { a["data"].erase("text"); },
         tl::unexpected(std::string("dictation has no text"))},
        {"text null", [](Json& a) { a["data"]["text"] = nullptr; },
         tl::unexpected(std::string("dictation has no text"))},
        {"text empty", [](Json& a) { a["data"]["text"] = ""; }, ""},
        {"20,000 characters", [](Json& a) { a["data"]["text"] = std::string(20'000, 'x'); },
         std::string(20'000, 'x')},
        {"20,001 that normalise shorter",
         [](Json& a) { a["data"]["text"] = std::string(19'999, 'x') + "  "; },
         tl::unexpected(std::string("dictation is too long"))},
        {"normalised", [](Json& a) { a["data"]["text"] = " a  b \n\n c "; }, "a b\nc"},
    };
    for (const auto& [what, change, expected] : cases) {
        auto answer = good_answer();
        change(answer);
        // Comparing the whole expected value checks both which branch is taken and the text inside
        // it.
        EXPECT_EQ(verified_text(answer, job, armed, now), expected) << what;
    }
}

// A clock one nanosecond before the epoch, as either the arming or now, is refused outright, while
// both exactly at the epoch with a createdAt of the epoch passes.
TEST(VerifiedText, ClocksBeforeTheEpochAreRefused) {
    const auto answer = answer_created_at("1970-01-01T00:00:00Z");
    const auto before_epoch = at_seconds(0) - 1ns;
    EXPECT_EQ(verified_text(answer, job, before_epoch, at_seconds(10)).error(),
              "invalid system clock");
    EXPECT_EQ(verified_text(answer, job, at_seconds(0), before_epoch).error(),
              "invalid system clock");
    EXPECT_TRUE(verified_text(answer, job, at_seconds(0), at_seconds(0)));
}

// A main window whose store holds the session cookie, and a service that
// answers `good_answer` for the job.
struct Session {
    // Creates the main window so a cookie store exists for its label, stores one http-only session
    // cookie there, and sets the wall clock 60 s past the arming. Every request then gets status
    // 200 and good_answer.
    Session() {
        shell::WindowSpec spec;
        spec.label = main_window::label;
        EXPECT_TRUE(app.create_window(spec));
        cookies->stores[main_window::label] = {session_cookie()};
        // The same now as in the verified_text tests, so good_answer's createdAt falls inside the
        // window.
        app.fake_clock.set_wall(at_seconds(armed_seconds + 60));
        https->answer = [](const shell::HttpsRequest&) {
            return shell::HttpsResponse{200, good_answer().dump()};
        };
    }

    // The defaults give the cookie fetch sends; tests vary name, value and http_only to see which
    // cookies are skipped.
    static shell::Cookie session_cookie(std::string name = "access_token",
                                        std::string value = "s3cret", bool http_only = true) {
        shell::Cookie cookie;
        cookie.name = std::move(name);
        cookie.value = std::move(value);
        cookie.http_only = http_only;
        return cookie;
    }

    void answer_with(tl::expected<shell::HttpsResponse, shell::HttpsError> response) {
        // The response is captured by value, so the fake keeps its copy after this call returns.
        https->answer = [response](const shell::HttpsRequest&) { return response; };
    }

    // The arming is always the fixed instant; only the fake wall clock supplies now.
    tl::expected<std::string, std::string> run(std::string_view id = job) {
        return fetch(context, id, at_seconds(armed_seconds));
    }

    testing::FakeApp app;
    std::shared_ptr<testing::FakeCookies> cookies = std::make_shared<testing::FakeCookies>();
    std::shared_ptr<testing::FakeHttps> https = std::make_shared<testing::FakeHttps>();
    // Declared after the fakes and the app, so all of them exist before context binds references
    // to them.
    transcript::Context context{app, app.clock(), *cookies, *https};
};

// Joins the gtest base with Session, so each TEST_F gets a fresh fixture.
struct Fetch : ::testing::Test, Session {};

TEST_F(Fetch, AsksForTheCanonicalIdWithTheSessionCookieAlone) {
    const std::string url =
        "https://app.velmora.io/api/transcriptions/v1/dictation/" + std::string(job);
    // Unhyphenated, upper-case, braced and URN forms all resolve to the same canonical lower-case
    // URL and all succeed.
    for (const char* form :
         {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}",
          "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_EQ(run(form), "Hello world") << form;
    }
    auto sent = https->sent();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& [options, request] : sent) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.url, url);
        // The Cookie header is the only header, holding just name=value of the session cookie.
        EXPECT_EQ(request.headers, (decltype(request.headers){{"Cookie", "access_token=s3cret"}}));
        EXPECT_TRUE(request.body_sink) << "the body is bounded while it streams in";
        EXPECT_EQ(options.timeout, 15s);
        EXPECT_EQ(options.user_agent, std::nullopt);
        EXPECT_TRUE(options.https_only);
    }
    // The cookie store is consulted for the exact request URL.
    EXPECT_EQ(cookies->asked.front(), "main " + url);
}

TEST_F(Fetch, TakesTheFirstHttpOnlyCookieOfExactlyThatName) {
    // Names match case-sensitively, a cookie without http_only is skipped, and of two matches the
    // first wins: "first" is sent, "second" never is.
    cookies->stores[main_window::label] = {session_cookie("Access_Token", "wrong-case"),
                                           session_cookie("access_token", "script", false),
                                           session_cookie("access_token", "first"),
                                           session_cookie("access_token", "second")};
    EXPECT_TRUE(run());
    EXPECT_EQ(https->sent().at(0).request.headers.at(0).second, "access_token=first");
}

TEST_F(Fetch, TheBodyMayBeExactly128000BytesHoweverItArrives) {
    // Trailing spaces pad a valid document to an exact size; JSON allows trailing whitespace, so
    // only the size decides.
    auto padded = [](std::size_t size) {
        auto body = good_answer().dump();
        return body + std::string(size - body.size(), ' ');
    };
    // Chunks of 1 byte, uneven 1000, 64,000, and one chunk larger than the body show that the
    // limit is counted across the whole stream: 128,000 bytes pass and 128,001 fail however they
    // are split.
    for (std::size_t piece : {1u, 1000u, 64'000u, 200'000u}) {
        SCOPED_TRACE(piece);
        https->piece_size = piece;
        answer_with(shell::HttpsResponse{200, padded(128'000)});
        EXPECT_EQ(run(), "Hello world");
        answer_with(shell::HttpsResponse{200, padded(128'001)});
        EXPECT_EQ(run(), tl::unexpected(std::string("dictation response too large")));
    }
}

// A 302 or 500 with a 200,000-byte body reports the status failure, not the size failure. A
// body-read error carrying that status is reported the same way.
TEST_F(Fetch, TheStatusIsJudgedBeforeTheBodyLimit) {
    const std::string large(200'000, ' ');
    for (int status : {302, 500}) {
        SCOPED_TRACE(status);
        answer_with(shell::HttpsResponse{status, large});
        EXPECT_EQ(run(), tl::unexpected(std::string("dictation is unavailable for this session")));
        answer_with(
            tl::unexpected(shell::HttpsError{shell::HttpsError::Kind::body, "reset", status}));
        EXPECT_EQ(run(), tl::unexpected(std::string("dictation is unavailable for this session")));
    }
}

TEST_F(Fetch, EachFailureEndsItWithItsOwnText) {
    struct Case {
        const char* what;
        std::function<void(Session&)> arrange;
        std::string error;
        bool requested;
        // Defaults to the canonical id; only the identifier cases supply another.
        std::string id = job;
    };
    // Builds an arrange step that makes the client return an error of the given kind.
    const auto body_error = [](shell::HttpsError::Kind kind) {
        return [kind](Session& f) {
            f.answer_with(tl::unexpected(shell::HttpsError{kind, "boom"}));
        };
    };
    const std::vector<Case> cases = {
        {"not a UUID", [](Session&) {}, "invalid dictation identifier", false,
         "0f8fad5b-d9cb-469f"},
        {"UUID with a path after it", [](Session&) {}, "invalid dictation identifier", false,
         std::string(job) + "/../x"},
        {"no main window", [](Session& f) { f.app.created.clear(); }, "main window unavailable",
         false},
        {"store fails", [](Session& f) { f.cookies->read_error = "gone"; }, "session unavailable",
         false},
        {"no session cookie", [](Session& f) { f.cookies->stores.clear(); },
         "sign in again before dictating", false},
        {"only a script-readable cookie",
         [](Session& f) {
             f.cookies->stores[main_window::label] = {session_cookie("access_token", "v", false)};
         },
         "sign in again before dictating", false},
        {"client cannot be built", [](Session& f) { f.https->client_error = "no TLS"; },
         "secure client unavailable", false},
        {"request not completed", body_error(shell::HttpsError::Kind::request),
         "could not verify dictation", true},
        {"redirect",
         [](Session& f) {
             f.answer_with(shell::HttpsResponse{302, ""});
         },
         "dictation is unavailable for this session", true},
        {"server error",
         [](Session& f) {
             f.answer_with(shell::HttpsResponse{500, good_answer().dump()});
         },
         "dictation is unavailable for this session", true},
        {"body broken off", body_error(shell::HttpsError::Kind::body), "could not read dictation",
         true},
        {"not JSON",
         [](Session& f) {
             f.answer_with(shell::HttpsResponse{200, "{\"success\":"});
         },
         "invalid dictation response", true},
        {"JSON, a NUL and more",
         [](Session& f) {
             // A valid document followed by a NUL and 'x' is refused as a whole, so nothing may
             // follow the JSON.
             f.answer_with(shell::HttpsResponse{200, good_answer().dump() + std::string("\0x", 2)});
         },
         "invalid dictation response", true},
        {"invalid UTF-8",
         [](Session& f) {
             auto body = good_answer().dump();
             // Byte 0xff never occurs in valid UTF-8, so the otherwise valid JSON fails the
             // encoding check.
             body.replace(body.find("Hello"), 1, "\xff");
             f.answer_with(shell::HttpsResponse{200, body});
         },
         "invalid dictation response", true},
        {"verification fails",
         [](Session& f) {
             // Valid JSON that is not a completed job passes the transport checks, and
             // verification's own error text comes through.
             f.answer_with(shell::HttpsResponse{200, R"({"success":true})"});
         },
         "dictation is not a completed server result", true},
    };
    for (const auto& [what, arrange, error, requested, id] : cases) {
        // A new Session per case keeps one case's arrange step from leaking into the next.
        Session fixture;
        arrange(fixture);
        EXPECT_EQ(fixture.run(id), tl::unexpected(error)) << what;
        // Identifier, window, cookie and client failures stop before any request; every other case
        // sends exactly one.
        EXPECT_EQ(fixture.https->sent().empty(), !requested) << what;
    }
}

}  // namespace
}  // namespace velmora
