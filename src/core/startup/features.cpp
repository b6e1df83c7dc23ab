/*
 * Looks up every shared state object and shell service once, stops at the first one that is
 * absent, and builds the feature contexts from the references it found. Each context is built in
 * member order, so later contexts can take references to earlier ones.
 */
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
    // Folds over the lookups left to right, keeping the first error. With DictationUi and https
    // both absent, the result is "missing state: DictationUi".
    std::optional<std::string> missing;
    ((missing = missing || found ? missing : std::optional<std::string>(found.error())), ...);
    return missing;
}

}  // namespace

// Initializers run in the order the members are declared. external_open, dictation, capture and
// sign_in are declared before window, sign_in and deep_links, which take them, so each is built
// before it is used. schemes.front() relies on assemble_features having refused an empty list.
Features::Features(const Found& found)
    : trust(found.trust),
      external_open{found.app, found.external_open_limit, found.app.clock()},
      dictation{found.app, found.app,  found.app.runtime(), found.app.clock(),
                found.ui,  found.gate, found.shortcuts},
      capture{found.app.runtime(), found.app, found.audio, found.audio_host, found.tray},
      window{found.app, external_open, found.trust, dictation, capture},
      tray{found.tray, found.app, dictation},
      paste{found.app,         found.app.runtime(),
            found.app.clock(), found.gate,
            found.trust,       found.clipboard,
            found.keyboard,    {found.app, found.app.clock(), found.cookies, found.https}},
      sign_in{found.app,         found.app.runtime(),
              found.app.clock(), found.auth,
              found.https,       found.cookies,
              external_open,     native_auth::callback_url_for(found.schemes.front())},
      deep_links{found.app, found.links, sign_in, found.schemes},
      updates{found.app.runtime(), found.config, found.updates} {}

// Every lookup is made before any is checked, so the reported line follows argument order, not
// lookup failures in time.
tl::expected<std::unique_ptr<Features>, std::string> assemble_features(shell::App& app) {
    // Each name only labels the message; the lookup goes by type.
    auto config = require_state<const Configuration>(app, "Configuration");
    auto ui = require_state<dictation::DictationUi>(app, "DictationUi");
    auto gate = require_state<PasteGate>(app, "PasteGate");
    auto trust = require_state<ipc_policy::DocumentTrust>(app, "DocumentTrust");
    auto audio = require_state<audio::AudioState>(app, "AudioState");
    auto auth = require_state<native_auth::NativeAuth>(app, "NativeAuth");
    auto limit = require_state<ExternalOpenLimit>(app, "ExternalOpenLimit");
    auto shortcuts = require_service<shell::Shortcuts>(app, "global shortcuts");
    auto tray = require_service<shell::Tray>(app, "tray");
    auto audio_host = require_service<shell::AudioHost>(app, "audio");
    auto https = require_service<shell::Https>(app, "https");
    auto cookies = require_service<shell::Cookies>(app, "cookies");
    auto clipboard = require_service<shell::Clipboard>(app, "clipboard");
    auto keyboard = require_service<shell::Keyboard>(app, "keyboard");
    auto links = require_service<shell::DeepLinks>(app, "deep links");
    auto updates = require_service<shell::Updates>(app, "updates");
    if (auto missing =
            first_missing(config, ui, gate, trust, audio, auth, limit, shortcuts, tray, audio_host,
                          https, cookies, clipboard, keyboard, links, updates)) {
        return tl::unexpected(*missing);
    }
    // The callback URL needs a first scheme, so an empty list fails start-up rather than reaching
    // front().
    auto schemes = deeplink::configured_schemes(config->get());
    if (schemes.empty()) {
        return tl::unexpected(std::string("missing configuration: deep-link schemes"));
    }
    // Heap-allocated and never moved, so the references that contexts hold to one another stay
    // valid.
    return std::make_unique<Features>(Found{
        app, *config, *ui, *gate, *trust, *audio, *auth, *limit, *shortcuts, *tray, *audio_host,
        *https, *cookies, *clipboard, *keyboard, *links, *updates, std::move(schemes)});
}

}  // namespace velmora::startup
