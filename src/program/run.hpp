#pragma once

#include "core/commands.hpp"

namespace velmora {

// Builds the configuration and the application, then runs until an exit
// request; answers the exit status.
int run(int argc, char** argv, commands::CommandBodies bodies);

}  // namespace velmora
