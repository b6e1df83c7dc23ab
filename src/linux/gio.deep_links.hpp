#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/deep_links.hpp"

namespace velmora::linux_shell {

// Links of the program's schemes. Launch links are the first launch's
// arguments; links opened while the program runs come from GApplication's
// "open" (org.freedesktop.Application.Open).
class GioDeepLinks : public shell::DeepLinks {
  public:
    // Hands one "open" request's URIs to the handler, on the main thread.
    virtual void deliver(const std::vector<std::string>& links) = 0;
};

// `args` is the first launch's argument list, program path first.
std::shared_ptr<GioDeepLinks> make_gio_deep_links(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes);

// The arguments after the program path whose URL scheme is one of `schemes`,
// compared as the URL parser does: ASCII letters in any case.
std::vector<std::string> links_among(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes);

}  // namespace velmora::linux_shell
