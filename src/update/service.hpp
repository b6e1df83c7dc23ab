#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "shell/https.hpp"
#include "shell/updater.hpp"

namespace velmora::update {

using BundleLocator = std::function<tl::expected<std::filesystem::path, std::string>()>;

// The update service over the HTTPS client: the release manifest, the package
// streamed to a file beside the bundle and verified with Minisign, and the
// bundle swapped for the package's.
std::shared_ptr<shell::Updates> make_update_service(std::shared_ptr<shell::Https> https,
                                                    BundleLocator locate_bundle);

}  // namespace velmora::update
