// The sign-in's outside inputs. The first byte picks the reader, the rest is its input:
// 0, a page's provider and e-mail (split at the first line feed; no line feed, no
// e-mail); 1, the sign-in service's redeem answer; 2, a link opened with the program.
// Checked: only the three provider names are taken; an address is taken trimmed, holds
// an '@' and, in UTF-8 as a page sends it, reaches the browser URL and the request body
// intact; a redeem answer is
// taken only when it is JSON text, its ticket is the value under data and
// sessionTicket, and a ticket redeemed is exactly 64 hex digits; a link is acted on only
// when it is the sign-in callback with such a code, and any other leaves all as it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sign_in/deeplink.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_deep_links.hpp"
#include "fakes/fake_https.hpp"
#include "property.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "url/form_urlencoded.hpp"

namespace {

using velmora::fuzz::require;
using Json = nlohmann::json;
namespace native_auth = velmora::native_auth;

// base64url of 32 bytes, as a challenge is.
constexpr std::string_view challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The redirect given to every authorize URL and mailed-link request below; check_link's routing
// context is given the same scheme name, velmora-desktop.
const std::string callback = native_auth::callback_url_for("velmora-desktop");

// Decodes the query as form pairs and returns the first value whose key matches, so a repeated key
// yields its first value. A URL with no query reads as an empty one and gives nullopt.
std::optional<std::string> query_value(const velmora::url::Url& url, std::string_view name) {
    for (auto& [key, value] : velmora::url::parse_form_urlencoded(url.query().value_or(""))) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

void check_email_inputs(std::string_view input) {
    const auto split = input.find('\n');
    const std::string provider_text(input.substr(0, split));
    std::optional<std::string> email;
    if (split != std::string_view::npos) {
        email = std::string(input.substr(split + 1));
    }
    const auto provider = native_auth::parse_provider(provider_text);
    require(provider.has_value() ==
                (provider_text == "google" || provider_text == "sso" || provider_text == "email"),
            "only the three provider names are taken");
    // The address is passed on untrimmed; the trimmed copy is what the checks expect the readers
    // to arrive at, and usable means it holds an '@'.
    const std::optional<std::string> trimmed =
        email ? std::optional(std::string(velmora::trim_unicode_whitespace(*email))) : std::nullopt;
    const bool usable = trimmed && trimmed->find('@') != std::string::npos;

    // Google must give a URL whatever the address, and SSO only when the address is usable. The
    // email provider is checked through the request body further down.
    for (auto chosen : {native_auth::Provider::google, native_auth::Provider::sso}) {
        const auto url = native_auth::authorize_url(chosen, email, challenge, callback);
        const bool needs_email = chosen == native_auth::Provider::sso;
        require(url.has_value() == (!needs_email || usable),
                "a browser sign-in needs an address only for SSO");
        if (!url) {
            require(url.error() == "an email address is required for SSO sign-in",
                    "a refused address is refused with the fixed text");
            continue;
        }
        // The href must parse back to itself, so the challenge and the address are read from what
        // the browser would get.
        const auto again = velmora::url::parse(url->href());
        require(again && again->href() == url->href(), "the authorize URL reads back the same");
        require(query_value(*again, "code_challenge") == std::string(challenge),
                "the challenge reaches the browser intact");
        const auto sent = query_value(*again, "email");
        require(sent.has_value() == needs_email, "only SSO sends the address to the browser");
        // The exact comparison is made only when count_scalar_values gives a count for the trimmed
        // address; otherwise only the parameter's presence is checked.
        if (needs_email && velmora::count_scalar_values(*trimmed)) {
            require(sent == trimmed, "an address in UTF-8 reaches the browser trimmed and intact");
        }
    }

    const auto body = native_auth::magic_link_request_body(email, challenge, callback);
    require(body.has_value() == usable, "a mailed link needs an address with an '@'");
    if (!body) {
        require(body.error() == "an email address is required for email sign-in",
                "a refused address is refused with the fixed text");
        return;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which is no object,
    // so the require fails instead of throwing.
    const auto sent = Json::parse(*body, nullptr, false);
    require(sent.is_object() && sent["email"].is_string() && sent["code_challenge"] == challenge,
            "the request body is JSON with the address and the challenge");
    if (velmora::count_scalar_values(*trimmed)) {
        require(sent["email"] == *trimmed, "an address in UTF-8 is sent intact");
    }
}

// The ticket under data and sessionTicket, where either object may be an array of its
// one member's value.
std::optional<std::string> ticket_in(const Json& envelope) {
    // A one-element array stands for the object whatever the name, so [{"sessionTicket":"t"}] and
    // {"data":["t"]} both give "t". Any other value, or an object without the name, gives nullptr.
    auto member = [](const Json& value, const char* name) -> const Json* {
        if (value.is_array() && value.size() == 1) {
            return &value[0];
        }
        if (value.is_object() && value.contains(name)) {
            return &value[name];
        }
        return nullptr;
    };
    const Json* data = member(envelope, "data");
    const Json* ticket = data ? member(*data, "sessionTicket") : nullptr;
    // A missing path, or a ticket that is a number, object or other non-string, gives no ticket.
    if (ticket == nullptr || !ticket->is_string()) {
        return std::nullopt;
    }
    return ticket->get<std::string>();
}

void check_redeem_answer(std::string_view body) {
    const auto ticket = native_auth::read_session_ticket(body);
    // JSON text can hold no raw NUL, so such a body counts as not JSON without being parsed.
    const auto value = body.find('\0') == std::string_view::npos ? Json::parse(body, nullptr, false)
                                                                 : Json(Json::value_t::discarded);
    if (value.is_discarded()) {
        require(!ticket, "an answer that is no JSON text is refused");
    }
    if (ticket) {
        require(ticket_in(value) == *ticket, "the ticket taken is the one under data");
    }

    // Every request gets status 200 and the same body, so redeem reads the very answer
    // read_session_ticket was given.
    velmora::testing::FakeHttps https;
    https.answer = [body = std::string(body)](const velmora::shell::HttpsRequest&) {
        return velmora::shell::HttpsResponse{200, body};
    };
    // Sixty-four 'a's make a well-formed code, which leaves the answer as what decides the result.
    const auto redeemed = native_auth::redeem(https, std::string(64, 'a'), std::string(challenge));
    require(!redeemed || native_auth::is_hex_token(*redeemed),
            "a redeemed ticket is exactly 64 hex digits");
    // For example, an answer whose ticket is 63 hex digits is read by read_session_ticket, yet
    // redeem must refuse it.
    require(redeemed.has_value() == (ticket && native_auth::is_hex_token(*ticket)),
            "a redeem takes exactly the well-formed ticket of the answer");
}

void check_link(std::string_view link) {
    velmora::testing::FakeApp app;
    native_auth::NativeAuth auth;
    velmora::testing::FakeHttps https;
    velmora::testing::FakeCookies cookies;
    velmora::testing::FakeDeepLinks links;
    velmora::ExternalOpenLimit open_limit;
    // No flow is ever started on auth, so a callback the router takes can only end in the no-flow
    // log line.
    const velmora::deeplink::Context context{
        app,
        links,
        {app, app.runtime(), app.clock(), auth, https, cookies, {app, open_limit, app.clock()}, ""},
        {"velmora-desktop"}};
    // The main window must exist so that a taken link has a window to bring forward and its
    // requests can be read.
    velmora::shell::WindowSpec spec;
    spec.label = velmora::main_window::label;
    require(app.create_window(spec).has_value(), "the main window opens");
    auto main = app.fake_window(velmora::main_window::label);

    velmora::ScopedLogCapture log;
    velmora::deeplink::route(context, link);
    const auto lines = log.lines();
    require(lines.size() == 1, "a routed link writes one line");
    // The no-flow line is the sign that the router took the link.
    const bool accepted =
        lines[0] == "[native-auth] ignored a sign-in callback with no flow in progress";
    const auto requests = main->taken_requests();
    if (!accepted) {
        require(lines[0] == "[deep-link] ignored a link outside the sign-in callback",
                "a link not taken says so");
        require(requests.empty(), "a link not taken leaves the window alone");
        return;
    }
    require(requests == std::vector<std::string>{"show", "set_focus"},
            "a link taken brings the main window forward");
    require(!auth.pending(), "a link never starts a flow");
    const auto url = velmora::url::parse(link);
    require(url && url->scheme() == "velmora-desktop" && url->host() == "auth" &&
                url->path() == "/callback",
            "only the sign-in callback is taken");
    const auto code = velmora::deeplink::sign_in_code(*url);
    require(code && native_auth::is_hex_token(*code), "a code taken is exactly 64 hex digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The selector byte is taken modulo 3, so byte 4 gives 1, the redeem answer, and byte 5 gives
    // 2, the link. The byte itself never reaches a reader.
    switch (data[0] % 3) {
        case 0:
            check_email_inputs(rest);
            break;
        case 1:
            check_redeem_answer(rest);
            break;
        default:
            check_link(rest);
            break;
    }
    return 0;
}
