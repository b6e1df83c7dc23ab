#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "core/commands/commands.hpp"
#include "core/common/config.hpp"
#include "core/startup/startup.hpp"

namespace velmora {

// What the program is assembled from. The test programs start from the
// shipped parts and swap their own in.
struct ProgramParts {
    // Runs once, on a thread with a large stack.
    std::function<tl::expected<Configuration, std::string>()> configuration;
    startup::BodiesFactory bodies;
};

ProgramParts shipped_parts();

// Builds the configuration and the application, then runs until an exit
// request; answers the exit status.
int run(int argc, char** argv, ProgramParts parts);

}  // namespace velmora
