#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "core/common/config.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"

namespace velmora::update {

// What the update task uses.
struct Context {
    Runtime& runtime;
    const Configuration& config;
    shell::Updates& updates;
};

// Whether the "updater" entry carries a release signing key worth trying. Its
// form is not examined: a malformed key shows when a package is verified.
bool has_release_key(const std::optional<nlohmann::json>& settings);

// The update task: check, download, verify and install at most one release.
tl::expected<void, std::string> run(const Context& context);

// Starts the update task in the background when a key is configured; returns at once.
void check_on_startup(const Context& context);

}  // namespace velmora::update
