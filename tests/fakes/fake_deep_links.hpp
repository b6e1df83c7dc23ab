#pragma once

#include <string>
#include <vector>

#include "shell/deep_links.hpp"

namespace velmora::testing {

class FakeDeepLinks final : public shell::DeepLinks {
  public:
    void set_open_handler(std::function<void(const std::vector<std::string>&)> on_open) override {
        handler = std::move(on_open);
    }

    std::vector<std::string> launch_links() const override { return launch; }

    // Plays one open notification, as the system would send it while running.
    void open(const std::vector<std::string>& links) const {
        if (handler) {
            handler(links);
        }
    }

    std::function<void(const std::vector<std::string>&)> handler;
    std::vector<std::string> launch;
};

}  // namespace velmora::testing
