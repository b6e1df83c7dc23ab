/*
 * Checks native sign-in from start to hand-off. `begin_native_auth` parses the provider and makes
 * a fresh verifier, which it records in the shared `NativeAuth` as the one pending flow. It then
 * either opens a browser authorize URL through the rate-limited external opener, or posts an
 * emailed-link request and keeps the flow only when that succeeds. A sign-in callback goes to
 * `complete`, which checks the code and the pending flow. `redeem_and_hand_off` then posts the
 * code with the verifier, reads a session ticket and consumes the flow with `finish`. It writes
 * the verifier cookie into the main window's store and navigates that window to the session URL.
 */
#include "core/sign_in/native_auth.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/common/external_open.hpp"
#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/gate.hpp"
#include "support/log.hpp"
#include "url/form_urlencoded.hpp"

namespace velmora {
namespace {

using native_auth::NativeAuth;
using native_auth::Provider;
using testing::FakeApp;

// How long the task runtime may take to finish background work at shutdown; a nonzero `detached`
// count means a task outlived it.
constexpr std::chrono::milliseconds tasks_end_within{30000};

// Sixty-four hex digits, the one shape of code that `complete` accepts.
const std::string code_a(64, 'a');
const std::string callback = native_auth::callback_url_for("velmora-desktop");
// A 64-digit hex ticket in mixed case, the only shape the hand-off accepts.
const std::string ticket = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

// Wraps a ticket in the object form of the redeem answer, `data.sessionTicket`.
std::string envelope(const std::string& session_ticket) {
    return R"({"data":{"sessionTicket":")" + session_ticket + R"("}})";
}

// The sign-in state, an HTTPS service and a cookie store, with a main window.
struct SignIn : ::testing::Test {
    // The window is created with the main label so hand-off tests have a cookie store and a
    // navigation target.
    SignIn() {
        shell::WindowSpec spec;
        spec.label = main_window::label;
        EXPECT_TRUE(app.create_window(spec));
        main = app.fake_window(main_window::label);
    }

    // Every test ends by draining the task runtime, so a redeem left running on a background task
    // fails the test.
    ~SignIn() override { EXPECT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u); }

    std::string pending_verifier() {
        auto flow = auth->pending();
        // Returns empty when no flow is pending, a value that no verifier stored in these tests
        // equals.
        return flow ? flow->verifier : "";
    }

    // Parses without checking, so only URLs that parse may be passed; a repeated name keeps its
    // first value because `emplace` never overwrites.
    std::map<std::string, std::string> query_of(const std::string& href) {
        auto url = url::parse(href);
        std::map<std::string, std::string> pairs;
        for (auto& [name, value] : url::parse_form_urlencoded(url->query().value_or(""))) {
            pairs.emplace(name, value);
        }
        return pairs;
    }

    FakeApp app;
    std::shared_ptr<NativeAuth> auth = std::make_shared<NativeAuth>();
    std::shared_ptr<testing::FakeHttps> https = std::make_shared<testing::FakeHttps>();
    std::shared_ptr<testing::FakeCookies> cookies = std::make_shared<testing::FakeCookies>();
    std::shared_ptr<testing::FakeWindow> main;
    ExternalOpenLimit open_limit;
    // Built after the members it refers to, including an external opener around `open_limit`, so
    // browser sign-ins within one test share one open limit.
    native_auth::Context context{app,
                                 app.runtime(),
                                 app.clock(),
                                 *auth,
                                 *https,
                                 *cookies,
                                 {app, open_limit, app.clock()},
                                 callback};
};

// Matching is exact: no case folding and no trimming.
TEST(NativeAuthPieces, ProvidersAreParsedExactly) {
    EXPECT_EQ(native_auth::parse_provider("google"), Provider::google);
    EXPECT_EQ(native_auth::parse_provider("sso"), Provider::sso);
    EXPECT_EQ(native_auth::parse_provider("email"), Provider::email);
    for (const char* refused : {"Google", "google ", " sso", "SSO", "e-mail", ""}) {
        EXPECT_FALSE(native_auth::parse_provider(refused)) << refused;
    }
}

TEST(NativeAuthPieces, VerifiersAreFreshBase64UrlAndTheChallengeIsS256) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto verifier = native_auth::make_verifier();
        ASSERT_TRUE(verifier);
        // Forty-three base64url characters with no padding, the encoded length of 32 bytes; twenty
        // calls must give twenty different values.
        EXPECT_EQ(verifier->size(), 43u);
        EXPECT_EQ(verifier->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(*verifier);
    }
    EXPECT_EQ(seen.size(), 20u);
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(native_auth::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(NativeAuthPieces, HexTokensAreExactly64HexDigits) {
    // Hex digits of either case pass. The refused values show the length must be exactly 64 and
    // every byte a hex digit, which rules out a trailing space or a lone non-ASCII byte.
    EXPECT_TRUE(native_auth::is_hex_token(ticket));
    EXPECT_TRUE(native_auth::is_hex_token(std::string(64, 'F')));
    for (const auto& refused :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
          std::string(63, 'a') + " ", std::string(63, 'a') + "\xC3", std::string()}) {
        EXPECT_FALSE(native_auth::is_hex_token(refused)) << refused;
    }
}

// Pairs come in the order client, callback, optional email, challenge, method. The `google`
// provider ignores the email entirely, even an invalid one. For SSO the email is trimmed of ASCII
// and Unicode white space and form-encoded, so a space becomes `+`, a plus becomes `%2B` and `@`
// becomes `%40`.
TEST(NativeAuthPieces, AuthorizeUrlsCarryTheirPairsInOrder) {
    const std::string tail = "code_challenge=CH&code_challenge_method=S256";
    const std::string head =
        "client=desktop&native_callback_url=velmora-desktop%3A%2F%2Fauth%2Fcallback&";
    struct Case {
        Provider provider;
        std::optional<std::string> email;
        std::string expected;
    };
    const std::vector<Case> cases{
        {Provider::google, std::nullopt,
         "https://auth.velmora.io/oauth/google/authorize?" + head + tail},
        {Provider::google, "not an address",
         "https://auth.velmora.io/oauth/google/authorize?" + head + tail},
        {Provider::sso, "  ann@example.com\t",
         "https://auth.velmora.io/sso/authorize?" + head + "email=ann%40example.com&" + tail},
        {Provider::sso, "\u3000A b+c@Example.COM\u00A0",
         "https://auth.velmora.io/sso/authorize?" + head + "email=A+b%2Bc%40Example.COM&" + tail},
        {Provider::sso, "@", "https://auth.velmora.io/sso/authorize?" + head + "email=%40&" + tail},
    };
    for (const auto& c : cases) {
        auto url = native_auth::authorize_url(c.provider, c.email, "CH", callback);
        // The builder's error text is printed if a row unexpectedly fails.
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.expected);
    }
}

// After trimming, an address must be non-empty and contain an `@`: a bare `@` passes,
// `ann.example.com` does not. Each builder names its own sign-in in the error, and the URL builder
// refuses the email provider because that request is posted by the app.
TEST(NativeAuthPieces, TheEmailRuleNamesTheSignInThatNeedsIt) {
    const std::vector<std::optional<std::string>> unusable{std::nullopt, "", "   ", "\u2003",
                                                           "ann.example.com"};
    for (const auto& email : unusable) {
        auto url = native_auth::authorize_url(Provider::sso, email, "CH", callback);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "an email address is required for SSO sign-in");
        auto body = native_auth::magic_link_request_body(email, "CH", callback);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), "an email address is required for email sign-in");
    }
    auto email_url = native_auth::authorize_url(Provider::email, "ann@example.com", "CH", callback);
    ASSERT_FALSE(email_url);
    EXPECT_EQ(email_url.error(), "email sign-in is requested from the app, not the browser");
}

// Keys are sorted and the JSON has no spaces; the email is trimmed, quotes inside it are escaped,
// and non-ASCII text stays as raw UTF-8 rather than an escape.
TEST(NativeAuthPieces, MagicLinkBodiesAreCompactAndInKeyOrder) {
    EXPECT_EQ(
        native_auth::magic_link_request_body(" ann@example.com ", "CH", callback).value(),
        R"({"client":"desktop","code_challenge":"CH","code_challenge_method":"S256",)"
        R"("email":"ann@example.com","native_callback_url":"velmora-desktop://auth/callback"})");
    EXPECT_EQ(
        native_auth::magic_link_request_body("\"zoë\"@example.com", "CH", callback).value(),
        R"({"client":"desktop","code_challenge":"CH","code_challenge_method":"S256",)"
        R"("email":"\"zoë\"@example.com","native_callback_url":"velmora-desktop://auth/callback"})");
}

// The ticket travels in the session URL's query. The cookie is limited to the app host and the
// session path, lives 60 seconds, and is secure and HTTP-only; browsers accept the `__Secure-`
// name prefix only on secure cookies.
TEST(NativeAuthPieces, SessionUrlAndCookie) {
    EXPECT_EQ(native_auth::session_url(ticket).href(),
              "https://app.velmora.io/api/auth/native-handoff/session?ticket=" + ticket);
    auto cookie = native_auth::verifier_cookie("VERIFIER");
    EXPECT_EQ(cookie.name, "__Secure-vl-native-verifier");
    EXPECT_EQ(cookie.value, "VERIFIER");
    EXPECT_EQ(cookie.domain, "app.velmora.io");
    EXPECT_EQ(cookie.path, "/api/auth/native-handoff/session");
    EXPECT_EQ(cookie.max_age, std::chrono::seconds(60));
    EXPECT_TRUE(cookie.secure);
    EXPECT_TRUE(cookie.http_only);
}

// The ticket sits under a top-level `data` member or as the only element of a top-level array.
// That holder is either an object with `sessionTicket` or a one-element array holding the string.
// Other members are skipped, so a top-level `sessionTicket` and a nested `data` are ignored, and
// escapes in the ticket are decoded.
TEST(NativeAuthPieces, RedeemAnswersAreReadInTheirObjectAndArrayForms) {
    const std::vector<std::pair<std::string, std::string>> readable{
        {envelope("T"), "T"},
        {R"({"data":["T"]})", "T"},
        {R"([{"sessionTicket":"T"}])", "T"},
        {R"([["T"]])", "T"},
        {R"( {"meta":{"data":1,"x":[[{}]]},"data":{"x":null,"sessionTicket":"T","y":[1,2]},)"
         R"("data2":0} )",
         "T"},
        {R"({"data":{"sessionTicket":"\u0054"}})", "T"},
        {R"({"sessionTicket":"X","data":{"data":"Y","sessionTicket":"T"}})", "T"},
    };
    for (const auto& [body, expected] : readable) {
        auto read = native_auth::read_session_ticket(body);
        ASSERT_TRUE(read) << body << ": " << read.error();
        EXPECT_EQ(*read, expected) << body;
    }
    // Refused are: missing or non-string tickets, empty or longer arrays, duplicate keys, anything
    // after the value including a NUL byte, unterminated input, invalid UTF-8, and a lone
    // surrogate escape.
    const std::vector<std::string> unreadable{
        "",
        "null",
        "\"T\"",
        "{}",
        R"({"sessionTicket":"T"})",
        R"({"data":{}})",
        R"({"data":null})",
        R"({"data":{"sessionTicket":7}})",
        R"({"data":{"sessionTicket":["T"]}})",
        R"({"data":{"sessionTicket":null}})",
        R"({"data":{"sessionTicket":"T","sessionTicket":"U"}})",
        R"({"data":{"sessionTicket":"T"},"data":{"sessionTicket":"T"}})",
        R"([])",
        R"([[]])",
        R"([["T","U"]])",
        R"([{"sessionTicket":"T"},1])",
        envelope("T") + " x",
        envelope("T") + envelope("T"),
        envelope("T") + std::string("\0junk", 5),
        R"({"data":{"sessionTicket":"T"})",
        "{\"data\":{\"sessionTicket\":\"\xFF\"}}",
        R"({"data":{"sessionTicket":"\ud800"}})",
    };
    for (const auto& body : unreadable) {
        EXPECT_FALSE(native_auth::read_session_ticket(body)) << body;
    }
}

// Two hundred thousand levels of nesting inside a skipped member must still parse, and the same
// depth left open must fail rather than overflow the stack.
TEST(NativeAuthPieces, DeepAndLargeAnswersDoNotExhaustTheStack) {
    std::string deep = R"({"extra":)" + std::string(200000, '[') + std::string(200000, ']') +
                       R"(,"data":{"sessionTicket":"T"}})";
    EXPECT_EQ(native_auth::read_session_ticket(deep).value(), "T");
    EXPECT_FALSE(native_auth::read_session_ticket(std::string(200000, '[')));
}

// An unknown provider is quoted in the error with quote, backslash and newline escaped. The
// earlier flow, the HTTPS service, the opener and the log are all left untouched.
TEST_F(SignIn, UnknownProvidersAreRefusedInDebugForm) {
    ScopedLogCapture log;
    auth->start(app.clock(), "EARLIER", std::chrono::seconds(600));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Google", "unknown sign-in provider \"Google\""},
        {"google ", "unknown sign-in provider \"google \""},
        {"a\"b\\c\n", "unknown sign-in provider \"a\\\"b\\\\c\\n\""},
        {"", "unknown sign-in provider \"\""},
    };
    for (const auto& [text, message] : cases) {
        auto started = native_auth::begin_native_auth(context, text, "ann@example.com");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), message);
    }
    EXPECT_EQ(pending_verifier(), "EARLIER");
    EXPECT_TRUE(https->sent().empty());
    EXPECT_TRUE(app.opened_urls().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SignIn, BrowserSignInsOpenTheAuthorizeUrlWithTheChallengeOfTheStoredVerifier) {
    ScopedLogCapture log;
    // The `google` provider ignores the email text, so an invalid address does not stop it.
    ASSERT_TRUE(native_auth::begin_native_auth(context, "google", "not an address"));
    auto google = auth->pending();
    ASSERT_TRUE(google);
    EXPECT_EQ(google->ttl, std::chrono::seconds(600));
    // The flow is stamped with the monotonic clock, which the expiry check reads later.
    EXPECT_EQ(google->started_at, app.fake_clock.monotonic_now());
    ASSERT_EQ(app.opened_urls().size(), 1u);
    auto opened = app.opened_urls()[0];
    EXPECT_EQ(opened.rfind("https://auth.velmora.io/oauth/google/authorize?", 0), 0u);
    auto pairs = query_of(opened);
    // Four pairs: client, callback, challenge and method, with no email.
    EXPECT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs["code_challenge"], native_auth::challenge_for(google->verifier));
    // Only the challenge leaves the app; the verifier itself must not appear in the opened URL.
    EXPECT_EQ(opened.find(google->verifier), std::string::npos);

    // Two seconds clear the one-second limit so the SSO open is not dropped.
    app.fake_clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(native_auth::begin_native_auth(context, "sso", " ann@example.com "));
    auto sso = auth->pending();
    ASSERT_EQ(app.opened_urls().size(), 2u);
    // Each start makes a new verifier that replaces the pending flow.
    EXPECT_NE(sso->verifier, google->verifier);
    auto sso_pairs = query_of(app.opened_urls()[1]);
    EXPECT_EQ(sso_pairs["email"], "ann@example.com");
    EXPECT_EQ(sso_pairs["code_challenge"], native_auth::challenge_for(sso->verifier));
    EXPECT_TRUE(https->sent().empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[native-auth] opened Google sign-in in the system browser",
                                        "[native-auth] opened Sso sign-in in the system browser"}));
}

// At 400 ms the shared limit drops the second open. The flow is still replaced and the success
// line still logged, so the flow is stored whether or not the open goes through.
TEST_F(SignIn, ASecondBrowserSignInWithinASecondReplacesTheFlowThoughItsUrlIsDropped) {
    ScopedLogCapture log;
    ASSERT_TRUE(native_auth::begin_native_auth(context, "google", std::nullopt));
    auto first = pending_verifier();
    app.fake_clock.advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(native_auth::begin_native_auth(context, "google", std::nullopt));
    EXPECT_NE(pending_verifier(), first);
    EXPECT_EQ(app.opened_urls().size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[native-auth] opened Google sign-in in the system browser",
                               "[navigation] dropped a https link opened too soon after the last",
                               "[native-auth] opened Google sign-in in the system browser"}));
}

// A failed open does not undo the stored flow.
TEST_F(SignIn, AFailedOpenStillStoresTheFlow) {
    app.open_error = "Operation not supported";
    ASSERT_TRUE(native_auth::begin_native_auth(context, "google", std::nullopt));
    EXPECT_TRUE(auth->pending());
}

TEST_F(SignIn, EmailedLinksArePostedAsJsonThenStoredFor900Seconds) {
    ScopedLogCapture log;
    // The email flow lives 900 seconds instead of 600, and the request is built from the trimmed
    // address and the challenge of the stored verifier.
    ASSERT_TRUE(native_auth::begin_native_auth(context, "email", " ann@example.com"));
    auto flow = auth->pending();
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->ttl, std::chrono::seconds(900));
    auto sent = https->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.user_agent, "VelmoraDesktop/" + std::string(version));
    EXPECT_EQ(sent[0].options.timeout, std::chrono::seconds(20));
    // The client is limited to HTTPS with a 20-second timeout and the app's own user agent.
    EXPECT_TRUE(sent[0].options.https_only);
    EXPECT_EQ(sent[0].request.method, "POST");
    EXPECT_EQ(sent[0].request.url, "https://auth.velmora.io/magic-link/request");
    EXPECT_EQ(
        sent[0].request.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(sent[0].request.body,
              native_auth::magic_link_request_body(
                  "ann@example.com", native_auth::challenge_for(flow->verifier), callback)
                  .value());
    EXPECT_EQ(sent[0].request.body.find(flow->verifier), std::string::npos);
    // Success is judged from the status alone.
    EXPECT_TRUE(sent[0].request.status_only) << "the answer's body is never read";
    EXPECT_TRUE(app.opened_urls().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[native-auth] requested an emailed sign-in link"});
}

// Each failure returns its message without logging and leaves the earlier flow in place, verifier
// and start instant alike. The email check comes before any request, and client setup and request
// errors are reported as such. Any status outside 2xx, including 3xx, is reported with its reason
// phrase or `<unknown status code>`, even when it comes with a body error.
TEST_F(SignIn, FailedEmailedLinkRequestsLeaveTheEarlierFlowAsItWas) {
    struct Case {
        std::optional<std::string> email;
        std::optional<std::string> client_error;
        tl::expected<shell::HttpsResponse, shell::HttpsError> answer;
        std::string message;
    };
    using shell::HttpsError;
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, shell::HttpsResponse{200, ""},
         "an email address is required for email sign-in"},
        {"ann@example.com", "no TLS backend", shell::HttpsResponse{200, ""},
         "http client: no TLS backend"},
        {"ann@example.com", std::nullopt,
         tl::unexpected(HttpsError{HttpsError::Kind::request, "Timeout was reached"}),
         "request failed: Timeout was reached"},
        {"ann@example.com", std::nullopt, shell::HttpsResponse{302, ""},
         "auth-service answered 302 Found"},
        {"ann@example.com", std::nullopt, shell::HttpsResponse{404, "no"},
         "auth-service answered 404 Not Found"},
        {"ann@example.com", std::nullopt, shell::HttpsResponse{199, ""},
         "auth-service answered 199 <unknown status code>"},
        {"ann@example.com", std::nullopt, shell::HttpsResponse{599, ""},
         "auth-service answered 599 <unknown status code>"},
        {"ann@example.com", std::nullopt,
         tl::unexpected(HttpsError{HttpsError::Kind::body, "transfer closed", 503}),
         "auth-service answered 503 Service Unavailable"},
    };
    ScopedLogCapture log;
    auth->start(app.clock(), "EARLIER", std::chrono::seconds(600));
    auto started_at = auth->pending()->started_at;
    for (const auto& c : cases) {
        https->client_error = c.client_error;
        https->answer = [&c](const shell::HttpsRequest&) { return c.answer; };
        // A second per case would show in `started_at` if a failed start had overwritten the flow.
        app.fake_clock.advance(std::chrono::seconds(1));
        auto started = native_auth::begin_native_auth(context, "email", c.email);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.message);
        auto flow = auth->pending();
        EXPECT_EQ(flow->verifier, "EARLIER");
        EXPECT_EQ(flow->started_at, started_at);
    }
    EXPECT_TRUE(log.lines().empty());
}

// Any status from 200 to 299 counts, even when the client also reports a body or request error
// alongside it.
TEST_F(SignIn, ASuccessfulEmailedLinkRequestIsDecidedOnAny2xxStatusAlone) {
    using shell::HttpsError;
    using Answer = tl::expected<shell::HttpsResponse, HttpsError>;
    const Answer answers[] = {
        shell::HttpsResponse{299, "{}"},
        tl::unexpected(HttpsError{HttpsError::Kind::body, "transfer closed", 200}),
        tl::unexpected(HttpsError{HttpsError::Kind::request, "Timeout was reached", 202}),
    };
    for (const auto& answer : answers) {
        https->answer = [&answer](const shell::HttpsRequest&) { return answer; };
        // Resetting to `EARLIER` each time lets the check prove that this call replaced the flow.
        auth->start(app.clock(), "EARLIER", std::chrono::seconds(600));
        EXPECT_TRUE(native_auth::begin_native_auth(context, "email", "ann@example.com"));
        EXPECT_NE(pending_verifier(), "EARLIER");
    }
}

// At exactly the ttl the flow is still valid and `finish` consumes it. One nanosecond later
// `finish` refuses but keeps the flow, and the next callback through `complete` removes it and
// logs that no flow was in progress. Both ttls behave the same.
TEST_F(SignIn, AFlowIsValidUpToItsLimitAndOneTickLaterIsRemoved) {
    for (auto ttl : {std::chrono::seconds(600), std::chrono::seconds(900)}) {
        ScopedLogCapture log;
        auth->start(app.clock(), "V", ttl);
        app.fake_clock.advance(ttl);
        EXPECT_EQ(auth->valid_verifier(app.clock()), "V");
        EXPECT_TRUE(auth->finish(app.clock(), "V"));
        EXPECT_FALSE(auth->pending());

        auth->start(app.clock(), "V", ttl);
        app.fake_clock.advance(ttl + std::chrono::nanoseconds(1));
        EXPECT_FALSE(auth->finish(app.clock(), "V"));
        EXPECT_TRUE(auth->pending()) << "finish leaves an expired flow to the next callback";
        native_auth::complete(context, code_a);
        EXPECT_FALSE(auth->pending());
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[native-auth] ignored a sign-in callback with no flow in "
                                   "progress"});
    }
    EXPECT_TRUE(https->sent().empty());
}

// The verifier must match exactly, trailing space included, and a successful `finish` consumes the
// flow, so the same verifier fails next time.
TEST_F(SignIn, FinishConsumesOnlyTheFlowWithThatVerifier) {
    auth->start(app.clock(), "V", std::chrono::seconds(600));
    EXPECT_FALSE(auth->finish(app.clock(), "W"));
    EXPECT_FALSE(auth->finish(app.clock(), "V "));
    EXPECT_TRUE(auth->finish(app.clock(), "V"));
    EXPECT_FALSE(auth->finish(app.clock(), "V"));
}

// The code's shape is checked before the flow: with no flow pending, malformed codes still log the
// malformed line, and only a well-formed code reaches the no-flow line.
TEST_F(SignIn, MalformedCodesAndMissingFlowsAreLoggedAndGoNoFurther) {
    ScopedLogCapture log;
    for (const auto& code :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'x'), std::string()}) {
        native_auth::complete(context, code);
    }
    native_auth::complete(context, code_a);
    auto malformed = "[native-auth] ignored a sign-in callback with a malformed code";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{malformed, malformed, malformed, malformed,
                                        "[native-auth] ignored a sign-in callback with no flow in "
                                        "progress"}));
    EXPECT_TRUE(https->sent().empty());
}

TEST_F(SignIn, ACallbackRedeemsTheCodeBindsTheVerifierAndOpensTheHandOffPage) {
    auth->start(app.clock(), "VERIFIER", std::chrono::seconds(600));
    // `complete` redeems on a background task, so the test waits up to the gate's bound for the
    // answer and then drains the runtime before reading results.
    testing::Gate<30> answered;
    https->answer = [&answered](const shell::HttpsRequest&) {
        answered.open();
        return shell::HttpsResponse{200, envelope(ticket)};
    };
    (void)main->taken_requests();
    ScopedLogCapture log;
    native_auth::complete(context, code_a);
    ASSERT_TRUE(answered.wait());
    ASSERT_EQ(app.task_runtime.shutdown(tasks_end_within).detached, 0u);

    auto sent = https->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.user_agent, "VelmoraDesktop/" + std::string(version));
    EXPECT_EQ(sent[0].options.timeout, std::chrono::seconds(20));
    EXPECT_EQ(sent[0].request.method, "POST");
    EXPECT_EQ(sent[0].request.url, "https://auth.velmora.io/native-handoff/redeem");
    // The redeem body carries the verifier and the code, with keys in sorted order.
    EXPECT_EQ(sent[0].request.body,
              R"({"code_verifier":"VERIFIER","handoff_code":")" + code_a + R"("})");
    EXPECT_FALSE(auth->pending());
    // The cookie, carrying the verifier, goes into the store of the window labelled main.
    ASSERT_EQ(cookies->stores["main"].size(), 1u);
    EXPECT_EQ(cookies->stores["main"][0].value, "VERIFIER");
    EXPECT_EQ(
        main->taken_requests(),
        std::vector<std::string>{
            "navigate https://app.velmora.io/api/auth/native-handoff/session?ticket=" + ticket});
    EXPECT_TRUE(log.lines().empty());
}

// Every failure logs one prefixed line that never includes the verifier, and leaves the flow
// pending for a later callback. The status is judged before the body, so a 303 or 500 with a valid
// envelope still fails, and a body error carrying a status reports that status. The ticket must be
// exactly 64 hex digits.
TEST_F(SignIn, RedeemFailuresAreLoggedAndLeaveTheFlowPending) {
    using shell::HttpsError;
    using Answer = tl::expected<shell::HttpsResponse, HttpsError>;
    struct Case {
        Answer answer;
        std::string line;
    };
    const std::string prefix = "[native-auth] handoff could not be redeemed: ";
    const std::vector<Case> cases{
        {tl::unexpected(HttpsError{HttpsError::Kind::request, "Connection refused"}),
         prefix + "request failed: Connection refused"},
        {tl::unexpected(HttpsError{HttpsError::Kind::body, "body too long", 200}),
         prefix + "unexpected response body: body too long"},
        {tl::unexpected(HttpsError{HttpsError::Kind::body, "transfer closed", 502}),
         prefix + "auth-service answered 502 Bad Gateway"},
        {tl::unexpected(HttpsError{HttpsError::Kind::request, "Timeout was reached", 500}),
         prefix + "auth-service answered 500 Internal Server Error"},
        {shell::HttpsResponse{303, envelope(ticket)},
         prefix + "auth-service answered 303 See Other"},
        {shell::HttpsResponse{500, envelope(ticket)},
         prefix + "auth-service answered 500 Internal Server Error"},
        {shell::HttpsResponse{200, "<html>"}, ""},
        {shell::HttpsResponse{200, R"({"data":{}})"},
         prefix + "unexpected response body: no member sessionTicket"},
        {shell::HttpsResponse{200, envelope(ticket.substr(1))},
         prefix + "auth-service returned a malformed session ticket"},
        {shell::HttpsResponse{200, envelope(ticket + "0")},
         prefix + "auth-service returned a malformed session ticket"},
    };
    auth->start(app.clock(), "VERIFIER", std::chrono::seconds(600));
    for (const auto& c : cases) {
        https->answer = [&c](const shell::HttpsRequest&) { return c.answer; };
        ScopedLogCapture log;
        // Called directly, the redeem finishes before returning, so the log is read right after.
        native_auth::redeem_and_hand_off(context, code_a, "VERIFIER");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.line.empty()) {
            // Only the prefix of the message for non-JSON text is fixed; the parser's own detail
            // is not.
            EXPECT_EQ(lines[0].rfind(prefix + "unexpected response body: ", 0), 0u) << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.line);
        }
        EXPECT_EQ(lines[0].find("VERIFIER"), std::string::npos);
        EXPECT_EQ(pending_verifier(), "VERIFIER");
    }
    // A client setup error stops before any request; none of these failures bound a cookie or
    // navigated the window.
    https->client_error = "no TLS backend";
    ScopedLogCapture log;
    native_auth::redeem_and_hand_off(context, code_a, "VERIFIER");
    EXPECT_EQ(log.lines(), std::vector<std::string>{prefix + "http client: no TLS backend"});
    EXPECT_TRUE(cookies->stores.empty());
    EXPECT_TRUE(main->taken_requests().empty());

    https->client_error.reset();
    https->answer = [](const shell::HttpsRequest&) {
        return shell::HttpsResponse{201, envelope(ticket)};
    };
    // A 201 answer is a 2xx success and another well-formed code is accepted, so the still-pending
    // flow is consumed.
    native_auth::redeem_and_hand_off(context, std::string(64, 'b'), "VERIFIER");
    EXPECT_FALSE(auth->pending()) << "a later callback completes the sign-in";
}

// A new flow starts while the redeem waits on its answer, so `finish` with the old verifier fails.
// Nothing is then bound and nothing about it is logged; only the new start logs.
TEST_F(SignIn, AFlowReplacedWhileItsRedeemIsInFlightIsNotHandedOff) {
    auth->start(app.clock(), "OLD", std::chrono::seconds(600));
    https->answer = [this](const shell::HttpsRequest&) {
        EXPECT_TRUE(native_auth::begin_native_auth(context, "google", std::nullopt));
        return shell::HttpsResponse{200, envelope(ticket)};
    };
    (void)main->taken_requests();
    ScopedLogCapture log;
    native_auth::redeem_and_hand_off(context, code_a, "OLD");
    auto newer = auth->pending();
    ASSERT_TRUE(newer);
    EXPECT_NE(newer->verifier, "OLD");
    EXPECT_TRUE(cookies->stores.empty());
    EXPECT_TRUE(main->taken_requests().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[native-auth] opened Google sign-in in the system browser"});

    // The same flow redeemed twice: the second finds it consumed and ends silently.
    https->answer = [](const shell::HttpsRequest&) {
        return shell::HttpsResponse{200, envelope(ticket)};
    };
    native_auth::redeem_and_hand_off(context, code_a, newer->verifier);
    native_auth::redeem_and_hand_off(context, code_a, newer->verifier);
    // One cookie and one navigation, both from the first of the two redeems.
    EXPECT_EQ(cookies->stores["main"].size(), 1u);
    EXPECT_EQ(main->taken_requests().size(), 1u);
}

TEST_F(SignIn, AfterTheFlowIsConsumedCookieAndNavigationFailuresStopTheHandOff) {
    https->answer = [](const shell::HttpsRequest&) {
        return shell::HttpsResponse{200, envelope(ticket)};
    };
    // Hidden in the tray: the hand-off still happens and the window stays hidden.
    main->visible = false;
    (void)main->taken_requests();
    auth->start(app.clock(), "V", std::chrono::seconds(600));
    native_auth::redeem_and_hand_off(context, code_a, "V");
    // The navigation is sent even though the window is hidden, and the window stays hidden.
    EXPECT_EQ(main->taken_requests().size(), 1u);
    EXPECT_FALSE(main->visible);

    ScopedLogCapture log;
    // A cookie write failure comes after `finish`, so the flow is gone, yet the window is not
    // navigated and the error is logged.
    cookies->write_error = "the store is gone";
    auth->start(app.clock(), "V", std::chrono::seconds(600));
    native_auth::redeem_and_hand_off(context, code_a, "V");
    EXPECT_FALSE(auth->pending());
    EXPECT_TRUE(main->taken_requests().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[native-auth] could not bind webview session: the store is gone"});

    cookies->write_error.reset();
    // With navigation failing, the cookie is still written first, giving two cookies in all, and
    // the failure logs one line.
    main->fail_requests = true;
    auth->start(app.clock(), "V", std::chrono::seconds(600));
    native_auth::redeem_and_hand_off(context, code_a, "V");
    EXPECT_EQ(cookies->stores["main"].size(), 2u);
    EXPECT_EQ(log.lines().size(), 1u);
}

// With no main window the flow is still consumed, while no cookie is written, nothing is navigated
// and nothing is logged.
TEST(NativeAuthWithoutMainWindow, TheFlowIsConsumedButNothingIsBound) {
    FakeApp app;
    auto auth = std::make_shared<NativeAuth>();
    auto https = std::make_shared<testing::FakeHttps>();
    auto cookies = std::make_shared<testing::FakeCookies>();
    ExternalOpenLimit open_limit;
    const native_auth::Context context{app,
                                       app.runtime(),
                                       app.clock(),
                                       *auth,
                                       *https,
                                       *cookies,
                                       {app, open_limit, app.clock()},
                                       callback};
    https->answer = [](const shell::HttpsRequest&) {
        return shell::HttpsResponse{200, envelope(ticket)};
    };
    auth->start(app.clock(), "V", std::chrono::seconds(600));
    ScopedLogCapture log;
    native_auth::redeem_and_hand_off(context, code_a, "V");
    EXPECT_FALSE(auth->pending());
    EXPECT_TRUE(cookies->stores.empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velmora
