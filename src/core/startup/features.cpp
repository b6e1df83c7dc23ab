#include "core/startup/features.hpp"

namespace velmora::startup {

tl::expected<std::unique_ptr<Features>, std::string> assemble_features(shell::App&) {
    return std::make_unique<Features>();
}

}  // namespace velmora::startup
