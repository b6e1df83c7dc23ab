#pragma once

// Every feature's state objects and services, looked up once when the loop is
// ready. Features hold references to exactly what they use and never look
// anything up by type again; an application that lacks one fails start-up.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/common/external_open.hpp"
#include "core/paste/native_paste.hpp"
#include "core/sign_in/deeplink.hpp"
#include "core/sign_in/native_auth.hpp"
#include "core/updates/updater.hpp"
#include "shell/app.hpp"

namespace velmora::startup {

struct Features {
    ExternalOpen external_open;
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
