/*
 * Turns program links into sign-in completions. Links that launched the program, links opened
 * while it runs and link arguments of a second launch all go through route. route accepts only the
 * callback host and path on a configured scheme with a 64-hex-digit code, completes the pending
 * sign-in with it and brings the main window forward.
 */
#include "core/sign_in/deeplink.hpp"

#include <algorithm>

#include "core/common/labels.hpp"
#include "support/log.hpp"
#include "url/form_urlencoded.hpp"

namespace velmora::deeplink {
namespace {

// The hand-off code of a sign-in callback; none for any other link.
std::optional<std::string> callback_code(const std::vector<std::string>& schemes,
                                         std::string_view link) {
    auto url = url::parse(link);
    // Any user info, port or fragment, or a host or path that differs in any way, makes the link
    // foreign.
    if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end() ||
        !url->username().empty() || !url->password().empty() || url->port() || url->fragment() ||
        url->host() != native_auth::callback_host || url->path() != native_auth::callback_path) {
        return std::nullopt;
    }
    auto code = sign_in_code(*url);
    // A missing or empty code, or one that is not 64 hex digits, is dropped here.
    if (!code || !native_auth::is_hex_token(*code)) {
        return std::nullopt;
    }
    return code;
}

}  // namespace

std::optional<std::string> sign_in_code(const url::Url& url) {
    // A link without a query is read as an empty query, which has no pairs.
    for (auto& [name, value] : url::parse_form_urlencoded(url.query().value_or(""))) {
        if (name == "code") {
            return std::move(value);
        }
    }
    return std::nullopt;
}

void route(const Context& context, std::string_view link) {
    auto code = callback_code(context.schemes, link);
    if (!code) {
        log_line(LogArea::deep_link, "ignored a link outside the sign-in callback");
        return;
    }
    native_auth::complete(context.sign_in, *code);
    // Brought forward as it is; a minimised window stays minimised.
    if (auto window = context.windows.window(main_window::label)) {
        (void)window->show();
        (void)window->set_focus();
    }
}

void route_arguments(const Context& context, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // A case-sensitive prefix filter only; route still checks each candidate fully, and other
        // arguments are skipped without a log line.
        const bool is_link = std::any_of(
            context.schemes.begin(), context.schemes.end(),
            [&arg](const std::string& scheme) { return arg.starts_with(scheme + "://"); });
        if (is_link) {
            route(context, arg);
        }
    }
}

std::vector<std::string> configured_schemes(const Configuration& config) {
    std::vector<std::string> schemes;
    auto service = config.service("deep-link");
    const nlohmann::json::json_pointer where("/desktop/schemes");
    // A missing service, a missing path or a non-array gives no schemes, so no link is recognised;
    // non-string entries are skipped.
    if (!service || !service->contains(where) || !service->at(where).is_array()) {
        return schemes;
    }
    for (const auto& scheme : service->at(where)) {
        if (scheme.is_string()) {
            schemes.push_back(scheme.get<std::string>());
        }
    }
    return schemes;
}

shell::Result setup(const Context& context) {
    // The handler keeps a reference to `context`, which must outlive it.
    context.links.set_open_handler([&context](const std::vector<std::string>& opened) {
        for (const auto& link : opened) {
            route(context, link);
        }
    });
    for (const auto& link : context.links.launch_links()) {
        route(context, link);
    }
    return {};
}

}  // namespace velmora::deeplink
