#include "core/updates/updater.hpp"

#include <memory>
#include <utility>

#include "core/common/config.hpp"
#include "shell/updater.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::updater {
namespace {

constexpr std::string_view placeholder_prefix = "REPLACE_WITH";

}  // namespace

bool has_release_key(const std::optional<nlohmann::json>& settings) {
    if (!settings || !settings->is_object()) {
        return false;
    }
    const auto key = settings->find("pubkey");
    if (key == settings->end() || !key->is_string()) {
        return false;
    }
    const auto& text = key->get_ref<const std::string&>();
    return !text.empty() && !text.starts_with(placeholder_prefix);
}

bool release_is_newer(const semver::Version& current, const semver::Version& release) {
    return semver::is_newer(release, current);
}

tl::expected<void, std::string> run(shell::App& app) {
    const auto config = shell::state_of<const Configuration>(app);
    const auto service = shell::service_of<shell::Updates>(app);
    if (!config || !service) {
        return tl::unexpected(std::string("the update service is not available"));
    }
    auto builder = service->updater(config->service("updater"), config->package.version);
    builder->set_version_comparator(release_is_newer);
    auto checker = builder->build();
    if (!checker) {
        return tl::unexpected(std::move(checker.error()));
    }
    auto update = (*checker)->check();
    if (!update) {
        return tl::unexpected(std::move(update.error()));
    }
    if (!*update) {
        return {};
    }
    log_line(LogArea::updater, semver::to_string((*update)->version) + " available; downloading");
    auto package = (*checker)->download(
        **update, [](std::size_t) {}, [] {});
    if (!package) {
        return tl::unexpected(std::move(package.error()));
    }
    auto installed = (*checker)->install(**update, **package);
    package->reset();
    if (!installed) {
        return tl::unexpected(std::move(installed.error()));
    }
    log_line(LogArea::updater, "update installed; applies on next launch");
    return {};
}

void check_on_startup(shell::App& app) {
    const auto config = shell::state_of<const Configuration>(app);
    if (!has_release_key(config ? config->service("updater") : std::nullopt)) {
        log_line(LogArea::updater, "no release signing key configured; skipping the update check");
        return;
    }
    // The network and the install block, so the task takes a thread of the
    // blocking pool rather than one of the few workers. Nothing joins it.
    app.runtime().spawn_blocking([&app] {
        if (auto done = run(app); !done) {
            log_line(LogArea::updater, "check skipped: " + done.error());
        }
    });
}

}  // namespace velmora::updater
