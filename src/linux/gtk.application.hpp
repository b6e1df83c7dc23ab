#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "shell/builder.hpp"

namespace velmora::linux_shell {

// A built application: either the primary instance, ready to run its loop, or a
// second launch that hands its arguments to the running instance when run.
class Application {
  public:
    virtual ~Application() = default;
    // Runs until an exit request; answers the exit status.
    virtual int run() = 0;
};

tl::expected<std::unique_ptr<Application>, std::string> build_application(shell::AppSpec spec,
                                                                          int argc, char** argv);

}  // namespace velmora::linux_shell
