#include "core/startup/features.hpp"

#include <optional>

#include "shell/clipboard.hpp"
#include "shell/cookies.hpp"
#include "shell/deep_links.hpp"
#include "shell/https.hpp"
#include "shell/keyboard.hpp"
#include "shell/updater.hpp"

namespace velmora::startup {
namespace {

// The line of the first lookup that found nothing, in the order given.
template <class... Found>
std::optional<std::string> first_missing(const Found&... found) {
    std::optional<std::string> missing;
    ((missing = missing || found ? missing : std::optional<std::string>(found.error())), ...);
    return missing;
}

}  // namespace

tl::expected<std::unique_ptr<Features>, std::string> assemble_features(shell::App& app) {
    auto config = require_state<const Configuration>(app, "Configuration");
    auto gate = require_state<PasteGate>(app, "PasteGate");
    auto trust = require_state<DocumentTrust>(app, "DocumentTrust");
    auto auth = require_state<native_auth::NativeAuth>(app, "NativeAuth");
    auto open_limit = require_state<ExternalOpenLimit>(app, "ExternalOpenLimit");
    auto https = require_service<shell::Https>(app, "https");
    auto cookies = require_service<shell::Cookies>(app, "cookies");
    auto clipboard = require_service<shell::Clipboard>(app, "clipboard");
    auto keyboard = require_service<shell::Keyboard>(app, "keyboard");
    auto links = require_service<shell::DeepLinks>(app, "deep links");
    auto updates = require_service<shell::Updates>(app, "updates");
    if (auto missing = first_missing(config, gate, trust, auth, open_limit, https, cookies,
                                     clipboard, keyboard, links, updates)) {
        return tl::unexpected(*std::move(missing));
    }
    const ExternalOpen external_open{app, open_limit->get(), app.clock()};
    auto schemes = deeplink::configured_schemes(config->get());
    if (schemes.empty()) {
        return tl::unexpected(std::string("missing configuration: deep-link schemes"));
    }
    const native_auth::Context sign_in{
        app,           app.runtime(),
        app.clock(),   auth->get(),
        https->get(),  cookies->get(),
        external_open, native_auth::callback_url_for(schemes.front())};
    return std::unique_ptr<Features>(new Features{
        .external_open = external_open,
        .paste = {app,
                  app.runtime(),
                  app.clock(),
                  gate->get(),
                  trust->get(),
                  clipboard->get(),
                  keyboard->get(),
                  {app, app.clock(), cookies->get(), https->get()}},
        .sign_in = sign_in,
        .deep_links = {app, links->get(), sign_in, std::move(schemes)},
        .updates = {app.runtime(), config->get(), updates->get()},
    });
}

}  // namespace velmora::startup
