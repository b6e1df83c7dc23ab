#include "core/startup/features.hpp"

#include <optional>

namespace velmora::startup {
namespace {

// The line of the first lookup that found nothing, in lookup order.
template <class... Lookup>
std::optional<std::string> first_missing(const Lookup&... lookups) {
    std::optional<std::string> missing;
    ((missing = missing || lookups ? missing : std::optional<std::string>(lookups.error())), ...);
    return missing;
}

}  // namespace

Features::Features(const Found& found)
    : trust(found.trust),
      dictation{found.app, found.app,  found.app.runtime(), found.app.clock(),
                found.ui,  found.gate, found.shortcuts},
      capture{found.app.runtime(), found.app, found.audio, found.audio_host, found.tray},
      window{found.app, ExternalOpener{found.app, found.external_open_limit, found.app.clock()},
             found.trust, dictation, capture},
      tray{found.tray, found.app, dictation} {}

tl::expected<std::unique_ptr<Features>, std::string> assemble_features(shell::App& app) {
    auto ui = require_state<dictation::DictationUi>(app, "DictationUi");
    auto gate = require_state<PasteGate>(app, "PasteGate");
    auto trust = require_state<ipc_policy::DocumentTrust>(app, "DocumentTrust");
    auto audio = require_state<audio::AudioState>(app, "AudioState");
    auto limit = require_state<ExternalOpenLimit>(app, "ExternalOpenLimit");
    auto shortcuts = require_service<shell::Shortcuts>(app, "global shortcuts");
    auto tray = require_service<shell::Tray>(app, "tray");
    auto audio_host = require_service<shell::AudioHost>(app, "audio");
    if (auto missing = first_missing(ui, gate, trust, audio, limit, shortcuts, tray, audio_host)) {
        return tl::unexpected(*missing);
    }
    return std::make_unique<Features>(
        Found{app, *ui, *gate, *trust, *audio, *limit, *shortcuts, *tray, *audio_host});
}

}  // namespace velmora::startup
