#include "core/sign_in/deeplink.hpp"

#include "core/common/labels.hpp"
#include "core/sign_in/native_auth.hpp"
#include "shell/deep_links.hpp"
#include "support/log.hpp"
#include "url/form_urlencoded.hpp"

namespace velmora::deeplink {
namespace {

// The hand-off code of a sign-in callback; none for any other link.
std::optional<std::string> callback_code(std::string_view link) {
    auto url = url::parse(link);
    if (!url || url->scheme() != "velmora-desktop" || !url->username().empty() ||
        !url->password().empty() || url->port() || url->fragment() || url->host() != "auth" ||
        url->path() != "/callback") {
        return std::nullopt;
    }
    auto code = sign_in_code(*url);
    if (!code || !native_auth::is_hex_token(*code)) {
        return std::nullopt;
    }
    return code;
}

}  // namespace

std::optional<std::string> sign_in_code(const url::Url& url) {
    for (auto& [name, value] : url::parse_form_urlencoded(url.query().value_or(""))) {
        if (name == "code") {
            return std::move(value);
        }
    }
    return std::nullopt;
}

void route(shell::App& app, std::string_view link) {
    auto code = callback_code(link);
    if (!code) {
        log_line(LogArea::deep_link, "ignored a link outside the sign-in callback");
        return;
    }
    native_auth::complete(app, *code);
    // Brought forward as it is; a minimised window stays minimised.
    if (auto window = app.window(main_window::label)) {
        (void)window->show();
        (void)window->set_focus();
    }
}

std::vector<std::string> configured_schemes(const Configuration& config) {
    std::vector<std::string> schemes;
    auto service = config.service("deep-link");
    const nlohmann::json::json_pointer where("/desktop/schemes");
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

shell::Result setup(shell::App& app) {
    auto links = shell::service_of<shell::DeepLinks>(app);
    if (!links) {
        return {};
    }
    links->set_open_handler([&app](const std::vector<std::string>& opened) {
        for (const auto& link : opened) {
            route(app, link);
        }
    });
    if (auto launch = links->launch_links(); launch && *launch) {
        for (const auto& link : **launch) {
            route(app, link);
        }
    }
    return {};
}

}  // namespace velmora::deeplink
