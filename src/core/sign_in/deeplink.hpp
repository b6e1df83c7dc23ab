#pragma once

// Links of the program's own scheme. Only the sign-in callback carrying a
// well-formed hand-off code is acted on; every other link is ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/config.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace velmora::deeplink {

// The prefix that marks a second launch's argument as a link to route.
inline constexpr char link_prefix[] = "velmora-desktop://";

// The schemes the configuration lists for the deep-link service.
std::vector<std::string> configured_schemes(const Configuration& config);

// Routes the links that launched the program and those opened while it runs.
shell::Result setup(shell::App& app);

void route(shell::App& app, std::string_view link);

// The value of the first query pair named "code", decoded.
std::optional<std::string> sign_in_code(const url::Url& url);

}  // namespace velmora::deeplink
