/*
 * Checks for, downloads and installs an application update on a background thread at start-up, but
 * only when the updater settings carry a real release signing key. run walks the checker through
 * check, download and install in that order and returns the first error. check_on_startup logs
 * that error and does nothing else with it.
 */
#include "core/updates/updater.hpp"

#include <memory>
#include <utility>

#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::update {
namespace {

// A key starting with this text is treated as not yet configured.
constexpr std::string_view placeholder_prefix = "REPLACE_WITH";

}  // namespace

// Needs an object with a non-empty string "pubkey" that does not start with the placeholder
// prefix; missing settings, a non-string key or "" all count as no key.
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

tl::expected<void, std::string> run(const Context& context) {
    auto checker =
        context.updates.checker(context.config.service("updater"), context.config.package.version);
    if (!checker) {
        return tl::unexpected(std::move(checker.error()));
    }
    // An empty optional means no newer version, which is a success with nothing to do.
    auto update = (*checker)->check();
    if (!update) {
        return tl::unexpected(std::move(update.error()));
    }
    if (!*update) {
        return {};
    }
    log_line(LogArea::updater, semver::to_string((*update)->version) + " available; downloading");
    auto package = (*checker)->download(**update);
    if (!package) {
        return tl::unexpected(std::move(package.error()));
    }
    // The downloaded package is released right after install, whether or not install succeeded.
    auto installed = (*checker)->install(**package);
    package->reset();
    if (!installed) {
        return tl::unexpected(std::move(installed.error()));
    }
    log_line(LogArea::updater, "update installed; applies on next launch");
    return {};
}

void check_on_startup(const Context& context) {
    if (!has_release_key(context.config.service("updater"))) {
        log_line(LogArea::updater, "no release signing key configured; skipping the update check");
        return;
    }
    // The network and the install block, so the task takes a thread of the
    // blocking pool rather than one of the few workers. Nothing joins it.
    context.runtime.spawn_blocking([&context] {
        // The task is detached and context is captured by reference, so the context must outlive
        // it.
        if (auto done = run(context); !done) {
            log_line(LogArea::updater, "check skipped: " + done.error());
        }
    });
}

}  // namespace velmora::update
