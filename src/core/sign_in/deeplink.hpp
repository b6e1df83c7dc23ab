#pragma once

// Links of the program's own scheme. Only the sign-in callback carrying a
// well-formed hand-off code is acted on; every other link is ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/config.hpp"
#include "core/sign_in/native_auth.hpp"
#include "shell/app.hpp"
#include "shell/deep_links.hpp"
#include "url/url.hpp"

namespace velmora::deeplink {

// The schemes the configuration lists for the deep-link service.
std::vector<std::string> configured_schemes(const Configuration& config);

// What routing a link uses.
struct Context {
    shell::Windows& windows;
    shell::DeepLinks& links;
    native_auth::Context sign_in;
    // The program's own link schemes, as configured.
    std::vector<std::string> schemes;
};

// Routes the links that launched the program and those opened while it runs.
shell::Result setup(const Context& context);

void route(const Context& context, std::string_view link);

// Routes the arguments of a second launch that are links of the program's schemes.
void route_arguments(const Context& context, const std::vector<std::string>& args);

// The value of the first query pair named "code", decoded.
std::optional<std::string> sign_in_code(const url::Url& url);

}  // namespace velmora::deeplink
