#pragma once

#include <optional>
#include <string>

#include "core/commands/commands.hpp"

namespace velmora {

// Builds the configuration and the application, then runs until an exit
// request; answers the exit status. `release_pubkey` replaces the compiled-in
// release signing key (see build_configuration).
int run(int argc, char** argv, commands::CommandBodies bodies,
        std::optional<std::string> release_pubkey = std::nullopt);

}  // namespace velmora
