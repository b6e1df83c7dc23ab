#pragma once

// Every feature's state objects and services, looked up once when the loop is
// ready. Features hold references to exactly what they use and never look
// anything up by type again; an application that lacks one fails start-up.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/capture/audio.hpp"
#include "core/common/config.hpp"
#include "core/common/external_open.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/native_paste.hpp"
#include "core/paste/paste_gate.hpp"
#include "core/policy/ipc_policy.hpp"
#include "core/sign_in/deeplink.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/updates/updater.hpp"
#include "core/window/main_window.hpp"
#include "core/window/tray.hpp"
#include "shell/app.hpp"
#include "shell/audio.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"

namespace velmora::startup {

// What assemble_features found in the registries.
struct Found {
    shell::App& app;
    const Configuration& config;
    dictation::DictationUi& ui;
    PasteGate& gate;
    ipc_policy::DocumentTrust& trust;
    audio::AudioState& audio;
    native_auth::NativeAuth& auth;
    ExternalOpenLimit& external_open_limit;
    shell::Shortcuts& shortcuts;
    shell::Tray& tray;
    shell::AudioHost& audio_host;
    shell::Https& https;
    shell::Cookies& cookies;
    shell::Clipboard& clipboard;
    shell::Keyboard& keyboard;
    shell::DeepLinks& links;
    shell::Updates& updates;
    std::vector<std::string> schemes;
};

// Built in place and never moved: the contexts refer to each other.
struct Features {
    explicit Features(const Found& found);
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    ipc_policy::DocumentTrust& trust;
    ExternalOpener external_open;
    dictation::Context dictation;
    audio::Context capture;
    main_window::Context window;
    tray::Context tray;
    native_paste::Context paste;
    native_auth::Context sign_in;
    deeplink::Context deep_links;
    update::Context updates;
};

// The features of a running application, or the line naming what it lacks.
tl::expected<std::unique_ptr<Features>, std::string> assemble_features(shell::App& app);

template <class T>
tl::expected<std::reference_wrapper<T>, std::string> require_state(const shell::App& app,
                                                                   std::string_view name) {
    if (auto found = shell::state_of<T>(app)) {
        return std::ref(*found);
    }
    return tl::unexpected("missing state: " + std::string(name));
}

template <class T>
tl::expected<std::reference_wrapper<T>, std::string> require_service(const shell::App& app,
                                                                     std::string_view name) {
    if (auto found = shell::service_of<T>(app)) {
        return std::ref(*found);
    }
    return tl::unexpected("missing service: " + std::string(name));
}

}  // namespace velmora::startup
