/*
 * Finishes native sign-in once a deep link brings back a hand-off code. complete checks the code's
 * form and that a flow is pending, then hands the work to a blocking thread. There,
 * redeem_and_hand_off posts the code and verifier to the sign-in service, pulls the session ticket
 * out of the answer with a streaming TicketReader, and consumes the flow. It then stores the
 * verifier in a short-lived cookie of the app origin and sends the main webview to the session
 * page with the ticket in its query. The pending flow in NativeAuth is the shared state: it is
 * read, not consumed, before the request, and consumed only after a ticket comes back.
 */
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/expect.hpp"
#include "core/common/labels.hpp"
#include "core/common/origin.hpp"
#include "core/sign_in/native_auth.hpp"
#include "support/http_status.hpp"
#include "support/json_text.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::native_auth {
namespace {

// Redeem answers are a few hundred bytes; anything far larger is not one.
constexpr std::size_t redeem_answer_limit = std::size_t{1024} * 1024;

// Reads the redeem answer event by event, keeping only the ticket, so
// neither a huge nor a deeply nested answer is ever held as a tree.
class TicketReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // A non-text value passes only in an ignored position; where the envelope or response belongs
    // it fails as a missing object, and where the ticket belongs it fails as a non-text ticket.
    bool null() override { return primitive(false); }
    bool boolean(bool) override { return primitive(false); }
    bool number_integer(number_integer_t) override { return primitive(false); }
    bool number_unsigned(number_unsigned_t) override { return primitive(false); }
    bool number_float(number_float_t, const string_t&) override { return primitive(false); }
    bool binary(binary_t&) override { return primitive(false); }

    // primitive has already refused a text in the envelope or response position, so only a text in
    // the ticket position is kept.
    bool string(string_t& value) override {
        if (!primitive(true)) {
            return false;
        }
        if (last_role_ == Role::ticket) {
            ticket_ = std::move(value);
        }
        return true;
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Each key resets member_role, so in {"x":1,"data":{...}} only the value after "data" is read.
    // A second wanted key fails even when the first value was good, so two tickets can never
    // compete.
    bool key(string_t& name) override {
        if (ignored_depth_ > 0) {
            return true;
        }
        auto& frame = frames_.back();
        auto wanted = wanted_member(frame.role);
        if (name != wanted) {
            frame.member_role = Role::ignored;
            return true;
        }
        if (frame.found) {
            return fail("duplicate member " + std::string(wanted));
        }
        frame.found = true;
        frame.member_role = inner_role(frame.role);
        return true;
    }

    // Keeps the first message, so a reason already recorded by fail is not overwritten; returning
    // false ends the parse.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        if (error_.empty()) {
            error_ = error.what();
        }
        return false;
    }

    // A recorded error wins over any ticket already captured, so a ticket followed by bad JSON
    // still yields an error.
    tl::expected<std::string, std::string> result() const {
        if (!error_.empty()) {
            return tl::unexpected(error_);
        }
        if (!ticket_) {
            return tl::unexpected(std::string("no sessionTicket"));
        }
        return *ticket_;
    }

  private:
    // What a value stands for, given where it sits.
    enum class Role { envelope, response, ticket, ignored };

    // One open container on the path to the ticket: the envelope or the response, either as an
    // object or as an array standing in for one.
    struct Frame {
        Role role;
        bool is_object;
        // Object: the wanted member was seen. Array: its one element was.
        bool found = false;
        Role member_role = Role::ignored;
    };

    // Maps a frame's role to the role of its wanted member, or of an array's single element:
    // envelope gives response, response gives ticket.
    static Role inner_role(Role role) {
        return role == Role::envelope ? Role::response : Role::ticket;
    }

    static std::string_view wanted_member(Role role) {
        return role == Role::envelope ? "data" : "sessionTicket";
    }

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // The role of the value that begins now; none after a failure.
    std::optional<Role> begin_value() {
        // Inside an ignored value, every nested value is ignored whatever its keys.
        if (ignored_depth_ > 0) {
            return Role::ignored;
        }
        // Only the first top-level value becomes the envelope.
        if (frames_.empty()) {
            if (root_seen_) {
                fail("more than one value");
                return std::nullopt;
            }
            root_seen_ = true;
            return Role::envelope;
        }
        auto& frame = frames_.back();
        // In an object, the role was set by the key just read.
        if (frame.is_object) {
            return frame.member_role;
        }
        // An array stands for its object's one wanted member, so its first element takes that
        // member's role and a second fails. For example, {"data":["<ticket>"]} reads like
        // {"data":{"sessionTicket":"<ticket>"}}, and a root [{"sessionTicket":...}] reads like an
        // envelope.
        if (frame.found) {
            fail("an array of more than one element in place of an object");
            return std::nullopt;
        }
        frame.found = true;
        return inner_role(frame.role);
    }

    // Sets last_role_ before any outcome, so string() sees the role of the text it is handling.
    bool primitive(bool is_string) {
        auto role = begin_value();
        if (!role) {
            return false;
        }
        last_role_ = *role;
        if (*role == Role::ignored || (*role == Role::ticket && is_string)) {
            return true;
        }
        if (*role == Role::ticket) {
            return fail("sessionTicket is not a text");
        }
        return fail("expected an object holding " + std::string(wanted_member(*role)));
    }

    // A container in an ignored position only raises ignored_depth_ and gets no frame, so its keys
    // and values are skipped. A container where the ticket belongs fails.
    bool open(bool is_object) {
        auto role = begin_value();
        if (!role) {
            return false;
        }
        if (*role == Role::ignored) {
            ++ignored_depth_;
            return true;
        }
        if (*role == Role::ticket) {
            return fail("sessionTicket is not a text");
        }
        frames_.push_back(Frame{*role, is_object});
        return true;
    }

    // Ignored containers close first, matching the depth that open raised. A frame that closes
    // without its wanted member fails, which catches {} and [] alike.
    bool close() {
        if (ignored_depth_ > 0) {
            --ignored_depth_;
            return true;
        }
        auto frame = frames_.back();
        frames_.pop_back();
        if (!frame.found) {
            return fail("no member " + std::string(wanted_member(frame.role)));
        }
        return true;
    }

    // Holds only envelope and response frames, so it is never more than two deep however nested
    // the answer is.
    std::vector<Frame> frames_;
    std::size_t ignored_depth_ = 0;
    bool root_seen_ = false;
    Role last_role_ = Role::ignored;
    std::optional<std::string> ticket_;
    std::string error_;
};

}  // namespace

// The body must hold no raw NUL byte, as holds_raw_nul checks, before anything is parsed. The
// reader's result covers both parse errors and shape errors.
tl::expected<std::string, std::string> read_session_ticket(std::string_view body) {
    if (holds_raw_nul(body)) {
        return tl::unexpected(std::string("a raw NUL byte in the JSON text"));
    }
    TicketReader reader;
    nlohmann::json::sax_parse(body, &reader);
    return reader.result();
}

void complete(const Context& context, const std::string& code) {
    // Only a 64-digit hex code is acted on; anything else is logged and dropped without touching
    // the flow.
    if (!is_hex_token(code)) {
        log_line(LogArea::native_auth, "ignored a sign-in callback with a malformed code");
        return;
    }
    // The flow stays pending, so if this redeem fails another callback within the ttl can still
    // try.
    auto verifier = context.auth.valid_verifier(context.clock);
    if (!verifier) {
        log_line(LogArea::native_auth, "ignored a sign-in callback with no flow in progress");
        return;
    }
    // Waits on the network, so it never holds up the runtime's short tasks.
    context.runtime.spawn_blocking([&context, code, verifier = *std::move(verifier)] {
        redeem_and_hand_off(context, code, verifier);
    });
}

tl::expected<std::string, std::string> redeem(shell::Https& https, const std::string& code,
                                              const std::string& verifier) {
    auto client = http_client(https);
    if (!client) {
        return tl::unexpected(client.error());
    }
    // nlohmann::json objects keep keys sorted, so the body reads
    // {"code_verifier":...,"handoff_code":...}.
    nlohmann::json body{{"code_verifier", verifier}, {"handoff_code", code}};
    shell::HttpsRequest request;
    request.method = "POST";
    request.url = std::string(auth_url("/native-handoff/redeem").href());
    request.headers = {{"Content-Type", "application/json"}};
    // -1 gives compact output, and invalid UTF-8 is replaced instead of making dump throw.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Caps the answer at 1 MiB, which is far above a real redeem answer.
    request.body_limit = redeem_answer_limit;
    auto answer = (*client)->send(request);
    if (!answer) {
        const auto& error = answer.error();
        // A refusal is a refusal, however its body ends.
        if (error.status != 0 && !is_success_status(error.status)) {
            return tl::unexpected("auth-service answered " + http_status_text(error.status));
        }
        // When no refusing status came back, a body failure is reported apart from a transport
        // failure.
        if (error.kind == shell::HttpsError::Kind::body) {
            return tl::unexpected("unexpected response body: " + error.message);
        }
        return tl::unexpected("request failed: " + error.message);
    }
    // A transfer can succeed with a non-2xx status; that is still a refusal.
    if (!is_success_status(answer->status)) {
        return tl::unexpected("auth-service answered " + http_status_text(answer->status));
    }
    auto ticket = read_session_ticket(answer->body);
    if (!ticket) {
        return tl::unexpected("unexpected response body: " + ticket.error());
    }
    // The ticket is put into the session URL, so it must have the same 64-hex form as the code.
    if (!is_hex_token(*ticket)) {
        return tl::unexpected(std::string("auth-service returned a malformed session ticket"));
    }
    return ticket;
}

void redeem_and_hand_off(const Context& context, const std::string& code,
                         const std::string& verifier) {
    // On failure the flow is left pending and nothing is shown to the page; only the log records
    // why.
    auto ticket = redeem(context.https, code, verifier);
    if (!ticket) {
        log_line(LogArea::native_auth, "handoff could not be redeemed: " + ticket.error());
        return;
    }
    // The flow is consumed only while it is still this verifier's and valid. If a newer start
    // replaced it, it expired during the request, or a parallel redeem finished it first, the
    // ticket is dropped silently.
    if (!context.auth.finish(context.clock, verifier)) {
        return;
    }
    // The flow is already consumed here, so a missing window or a cookie failure ends the sign-in,
    // and a new start is needed.
    auto window = context.windows.window(main_window::label);
    if (!window) {
        return;
    }
    // The cookie is stored before navigating so that the session page's request carries the
    // verifier alongside the ticket.
    auto cookie = verifier_cookie(verifier);
    auto stored = context.cookies.set_cookie(main_window::label, std::move(cookie));
    if (!stored) {
        log_line(LogArea::native_auth, "could not bind webview session: " + stored.error());
        return;
    }
    (void)window->webview().navigate(std::string(session_url(*ticket).href()));
}

// The verifier goes into a Secure, HttpOnly cookie on the app origin's host, limited to the
// session path and to 60 seconds.
shell::Cookie verifier_cookie(const std::string& verifier) {
    // The app origin is fixed by the program, so a parse failure or a missing host trips expect
    // instead of returning an error.
    auto app = url::parse(origin::app_origin());
    expect(app.has_value(), "app origin parses");
    auto host = app->host();
    expect(host.has_value(), "app origin has host");
    shell::Cookie cookie;
    cookie.name = verifier_cookie_name;
    cookie.value = verifier;
    cookie.domain = std::string(*host);
    cookie.path = session_path;
    cookie.max_age = verifier_cookie_lifetime;
    cookie.secure = true;
    cookie.http_only = true;
    return cookie;
}

// Builds the app URL of the session path with the ticket as its single query pair, for example
// …/api/auth/native-handoff/session?ticket=<64 hex>.
url::Url session_url(std::string_view ticket) {
    auto url = origin::app_url(session_path);
    std::vector<std::pair<std::string, std::string>> pairs{{"ticket", std::string(ticket)}};
    url.append_query_pairs(pairs);
    return url;
}

}  // namespace velmora::native_auth
