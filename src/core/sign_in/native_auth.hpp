#pragma once

// Native sign-in: the page starts a flow, the system browser or a mailed link
// carries the user to the sign-in service, and a deep link brings back a
// hand-off code that is redeemed for a session of the main webview. The PKCE
// verifier never leaves the program except in the redeem request and the
// short-lived cookie of the hand-off page.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/common/external_open.hpp"
#include "core/common/version.hpp"
#include "shell/app.hpp"
#include "shell/cookies.hpp"
#include "shell/https.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "url/url.hpp"

namespace velmora::native_auth {

inline constexpr char client_name[] = "desktop";
// Where the sign-in service sends the browser back: a link of the program's
// own scheme to this host and path.
inline constexpr char callback_host[] = "auth";
inline constexpr char callback_path[] = "/callback";
inline constexpr char challenge_method[] = "S256";
inline constexpr std::chrono::seconds browser_time_limit{600};
inline constexpr std::chrono::seconds emailed_link_time_limit{900};
inline constexpr auto& user_agent = product_token;
inline constexpr std::chrono::seconds request_timeout{20};

inline constexpr char verifier_cookie_name[] = "__Secure-vl-native-verifier";
inline constexpr char session_path[] = "/api/auth/native-handoff/session";
inline constexpr std::chrono::seconds verifier_cookie_lifetime{60};

enum class Provider { google, sso, email };

// Exact, case-sensitive: "google", "sso" or "email".
std::optional<Provider> parse_provider(std::string_view text);
// "Google", "Sso", "Email", as the log writes them.
std::string_view debug_name(Provider provider);

struct PendingSignIn {
    // 43 base64url characters; also the flow's identity.
    std::string verifier;
    std::chrono::steady_clock::time_point started_at;
    std::chrono::seconds ttl;
};

// The one sign-in flow in progress; one of the application's shared state
// objects. A flow is valid while at most `ttl` has passed since its start.
class NativeAuth {
  public:
    // Replaces any earlier flow. A poisoned lock stores nothing.
    void start(const Clock& clock, std::string verifier, std::chrono::seconds ttl);

    // The pending flow's verifier while it is valid; the flow stays pending. An
    // expired flow is removed. None also when the lock is poisoned.
    std::optional<std::string> valid_verifier(const Clock& clock);

    // Consumes the pending flow when it is still valid and its verifier is
    // `verifier`; anything else leaves the flow as it is.
    bool finish(const Clock& clock, std::string_view verifier);

    // The flow as it is now, for tests; none also when the lock is poisoned.
    std::optional<PendingSignIn> pending();

  private:
    Guarded<std::optional<PendingSignIn>> pending_;
};

// What native sign-in uses.
struct Context {
    shell::Windows& windows;
    Runtime& runtime;
    const Clock& clock;
    NativeAuth& auth;
    shell::Https& https;
    shell::Cookies& cookies;
    ExternalOpener external_open;
    // The sign-in callback link in the program's scheme.
    std::string callback_url;
};

// The sign-in callback link in `scheme`.
std::string callback_url_for(std::string_view scheme);

// Exactly 64 ASCII hexadecimal digits, either case: the only form accepted for
// the hand-off code and the session ticket.
bool is_hex_token(std::string_view text);

// 200 to 299: the sign-in service took the request.
bool is_success_status(int status);

// base64url (no padding) of 32 bytes from the OS random source: 43 characters.
tl::expected<std::string, std::string> make_verifier();
// The S256 challenge of RFC 7636: base64url of the verifier's SHA-256.
std::string challenge_for(std::string_view verifier);

// The native sign-in base URL joined with `path`.
url::Url auth_url(std::string_view path);

tl::expected<url::Url, std::string> authorize_url(Provider provider,
                                                  const std::optional<std::string>& email,
                                                  std::string_view challenge,
                                                  std::string_view callback_url);
// Compact JSON, members in key order.
tl::expected<std::string, std::string> magic_link_request_body(
    const std::optional<std::string>& email, std::string_view challenge,
    std::string_view callback_url);

// A new client for each request to the sign-in service.
tl::expected<std::unique_ptr<shell::HttpsClient>, std::string> http_client(shell::Https& https);

tl::expected<void, std::string> request_magic_link(shell::Https& https, const std::string& body);

// The page command's body: null once the sign-in is under way, or the error text.
tl::expected<void, std::string> begin_native_auth(const Context& context, std::string_view provider,
                                                  const std::optional<std::string>& email);

// Takes a hand-off code from the sign-in callback; starts the redeem task
// when a valid flow is pending.
void complete(const Context& context, const std::string& code);

// The session ticket for the code and verifier, or why there is none.
tl::expected<std::string, std::string> redeem(shell::Https& https, const std::string& code,
                                              const std::string& verifier);

// The session ticket of a redeem answer: {"data": {"sessionTicket": ...}}, where
// either object may also be an array of its one member's value.
tl::expected<std::string, std::string> read_session_ticket(std::string_view body);

// The redeem task: redeem, consume the flow, set the cookie, open the hand-off page.
void redeem_and_hand_off(const Context& context, const std::string& code,
                         const std::string& verifier);

shell::Cookie verifier_cookie(const std::string& verifier);
url::Url session_url(std::string_view ticket);

}  // namespace velmora::native_auth
