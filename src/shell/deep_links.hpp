#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::shell {

// Links of the program's own URL scheme.
class DeepLinks {
  public:
    virtual ~DeepLinks() = default;
    // Links opened while the program runs, one list per notification, on the main thread.
    virtual void set_open_handler(std::function<void(const std::vector<std::string>&)> handler) = 0;
    // The links the program was launched with.
    virtual std::vector<std::string> launch_links() const = 0;
};

}  // namespace velmora::shell
