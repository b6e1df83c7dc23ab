/*
 * Runs the native side of a PKCE sign-in. begin_native_auth makes a random verifier and its
 * SHA-256 challenge, then either posts a magic-link request for email or opens the provider's
 * authorize URL in the system browser; in both cases it stores the verifier in NativeAuth with a
 * time limit. NativeAuth holds at most one pending sign-in under a lock: start replaces it,
 * valid_verifier hands it out while fresh, and finish consumes it when the given verifier matches.
 */
#include "core/sign_in/native_auth.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/common/expect.hpp"
#include "core/common/settings.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/http_status.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velmora::native_auth {
namespace {

bool is_valid(const PendingSignIn& flow, std::chrono::steady_clock::time_point now) {
    // A clock read before the start (it cannot go back, but a flow may be
    // stored between two reads) counts as no time passed.
    auto elapsed =
        now > flow.started_at ? now - flow.started_at : std::chrono::steady_clock::duration::zero();
    // The limit is inclusive: with a 600 s ttl, a flow read exactly 600 s after it started is
    // still valid.
    return elapsed <= flow.ttl;
}

// The address to send, trimmed; the error names the sign-in kind in `label`.
tl::expected<std::string, std::string> usable_email(const std::optional<std::string>& email,
                                                    std::string_view label) {
    if (email) {
        auto trimmed = trim_unicode_whitespace(*email);
        // Only an '@' is required after trimming: " a@b " gives "a@b", while "ab" gives "an email
        // address is required for SSO sign-in" when `label` is "SSO".
        if (trimmed.find('@') != std::string_view::npos) {
            return std::string(trimmed);
        }
    }
    return tl::unexpected("an email address is required for " + std::string(label) + " sign-in");
}

}  // namespace

// Matches exact lowercase names only, so "Google" is unknown.
std::optional<Provider> parse_provider(std::string_view text) {
    if (text == "google") {
        return Provider::google;
    }
    if (text == "sso") {
        return Provider::sso;
    }
    if (text == "email") {
        return Provider::email;
    }
    return std::nullopt;
}

std::string_view debug_name(Provider provider) {
    switch (provider) {
        case Provider::google:
            return "Google";
        case Provider::sso:
            return "Sso";
        case Provider::email:
            return "Email";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

void NativeAuth::start(const Clock& clock, std::string verifier, std::chrono::seconds ttl) {
    // Any earlier pending sign-in is overwritten, so only the latest verifier can finish.
    auto pending = pending_.lock();
    if (!pending) {
        return;
    }
    **pending = PendingSignIn{std::move(verifier), clock.monotonic_now(), ttl};
}

std::optional<std::string> NativeAuth::valid_verifier(const Clock& clock) {
    auto pending = pending_.lock();
    if (!pending || !**pending) {
        return std::nullopt;
    }
    auto& flow = **pending;
    if (!is_valid(*flow, clock.monotonic_now())) {
        // An expired flow is cleared at once, so later calls also find nothing.
        flow.reset();
        return std::nullopt;
    }
    return flow->verifier;
}

bool NativeAuth::finish(const Clock& clock, std::string_view verifier) {
    auto pending = pending_.lock();
    if (!pending || !**pending) {
        return false;
    }
    auto& flow = **pending;
    // A mismatch or an expired flow returns false and leaves the flow stored; only a successful
    // finish clears it.
    if (flow->verifier != verifier || !is_valid(*flow, clock.monotonic_now())) {
        return false;
    }
    flow.reset();
    return true;
}

std::optional<PendingSignIn> NativeAuth::pending() {
    auto pending = pending_.lock();
    if (!pending) {
        return std::nullopt;
    }
    return **pending;
}

bool is_hex_token(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

tl::expected<std::string, std::string> make_verifier() {
    // 32 random bytes, base64url-encoded; a failing random source is reported, never replaced.
    auto bytes = random_bytes_32();
    if (!bytes) {
        return tl::unexpected("could not generate a PKCE verifier: " + bytes.error());
    }
    return base64url_encode(*bytes);
}

std::string challenge_for(std::string_view verifier) {
    // The challenge is the base64url form of the SHA-256 of the verifier text itself.
    return base64url_encode(sha256(verifier));
}

url::Url auth_url(std::string_view path) {
    // Plain concatenation, so each path passed starts with '/'; a base that fails to parse trips
    // expect.
    auto parsed = url::parse(std::string(settings::native_sign_in_base) + std::string(path));
    expect(parsed.has_value(), "native sign-in base URL parses");
    return *std::move(parsed);
}

std::string callback_url_for(std::string_view scheme) {
    return std::string(scheme) + "://" + callback_host + callback_path;
}

tl::expected<url::Url, std::string> authorize_url(Provider provider,
                                                  const std::optional<std::string>& email,
                                                  std::string_view challenge,
                                                  std::string_view callback_url) {
    if (provider == Provider::email) {
        return tl::unexpected(
            std::string("email sign-in is requested from the app, not the browser"));
    }
    auto url =
        auth_url(provider == Provider::google ? "/oauth/google/authorize" : "/sso/authorize");
    // Query order is client, native_callback_url, then email for SSO only, then the challenge
    // pair.
    std::vector<std::pair<std::string, std::string>> pairs{
        {"client", client_name},
        {"native_callback_url", std::string(callback_url)},
    };
    if (provider == Provider::sso) {
        auto address = usable_email(email, "SSO");
        if (!address) {
            return tl::unexpected(address.error());
        }
        pairs.emplace_back("email", *std::move(address));
    }
    pairs.emplace_back("code_challenge", std::string(challenge));
    pairs.emplace_back("code_challenge_method", challenge_method);
    url.append_query_pairs(pairs);
    return url;
}

tl::expected<std::string, std::string> magic_link_request_body(
    const std::optional<std::string>& email, std::string_view challenge,
    std::string_view callback_url) {
    auto address = usable_email(email, "email");
    if (!address) {
        return tl::unexpected(address.error());
    }
    // nlohmann's objects keep their members sorted by key.
    nlohmann::json body{
        {"client", client_name},
        {"code_challenge", challenge},
        {"code_challenge_method", challenge_method},
        {"email", *address},
        {"native_callback_url", std::string(callback_url)},
    };
    // Compact output, and invalid UTF-8 in a string is replaced rather than making dump throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each call builds a new client with the user agent, the timeout and the HTTPS-only option.
tl::expected<std::unique_ptr<shell::HttpsClient>, std::string> http_client(shell::Https& https) {
    shell::HttpsClientOptions options;
    options.user_agent = user_agent;
    options.timeout = request_timeout;
    options.https_only = true;
    auto client = https.make_client(std::move(options));
    if (!client) {
        return tl::unexpected("http client: " + client.error());
    }
    return *std::move(client);
}

tl::expected<void, std::string> request_magic_link(shell::Https& https, const std::string& body) {
    auto client = http_client(https);
    if (!client) {
        return tl::unexpected(client.error());
    }
    shell::HttpsRequest request;
    request.method = "POST";
    request.url = std::string(auth_url("/magic-link/request").href());
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    // The service has taken the request once it answers 2xx, and the mail goes
    // out: a body that then stalls or breaks off changes nothing.
    request.status_only = true;
    auto answer = (*client)->send(request);
    const int status = answer ? answer->status : answer.error().status;
    // A failed send with status 0 is a transport failure; a failed send that still carries a 2xx
    // status counts as accepted, and any other status is reported with its text. For example, an
    // error after a 202 returns success.
    if (!answer && status == 0) {
        return tl::unexpected("request failed: " + answer.error().message);
    }
    if (!is_success_status(status)) {
        return tl::unexpected("auth-service answered " + http_status_text(status));
    }
    return {};
}

tl::expected<void, std::string> begin_native_auth(const Context& context,
                                                  std::string_view provider_text,
                                                  const std::optional<std::string>& email) {
    auto provider = parse_provider(provider_text);
    if (!provider) {
        return tl::unexpected("unknown sign-in provider " + debug_form(provider_text));
    }
    auto verifier = make_verifier();
    if (!verifier) {
        return tl::unexpected(verifier.error());
    }
    auto challenge = challenge_for(*verifier);
    // For email the verifier is stored only once the service has accepted the request, so a
    // refused request leaves any earlier pending flow in place.
    if (*provider == Provider::email) {
        auto body = magic_link_request_body(email, challenge, context.callback_url);
        if (!body) {
            return tl::unexpected(body.error());
        }
        if (auto requested = request_magic_link(context.https, *body); !requested) {
            return requested;
        }
        context.auth.start(context.clock, *std::move(verifier), emailed_link_time_limit);
        log_line(LogArea::native_auth, "requested an emailed sign-in link");
        return {};
    }
    auto url = authorize_url(*provider, email, challenge, context.callback_url);
    if (!url) {
        return tl::unexpected(url.error());
    }
    // The verifier is stored before the browser is asked to open, and the outcome of
    // open_externally is not inspected here.
    context.auth.start(context.clock, *std::move(verifier), browser_time_limit);
    open_externally(context.external_open, *url);
    log_line(LogArea::native_auth,
             "opened " + std::string(debug_name(*provider)) + " sign-in in the system browser");
    return {};
}

}  // namespace velmora::native_auth
