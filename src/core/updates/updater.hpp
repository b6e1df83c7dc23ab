#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "semver/semver.hpp"
#include "shell/app.hpp"

namespace velmora::updater {

// Whether the "updater" entry carries a release signing key worth trying. Its
// form is not examined: a malformed key shows when a package is verified.
bool has_release_key(const std::optional<nlohmann::json>& settings);

// True when `release` is strictly newer, build metadata breaking ties.
bool release_is_newer(const semver::Version& current, const semver::Version& release);

// The update task: check, download, verify and install at most one release.
tl::expected<void, std::string> run(shell::App& app);

// Starts the update task in the background when a key is configured; returns at once.
void check_on_startup(shell::App& app);

}  // namespace velmora::updater
