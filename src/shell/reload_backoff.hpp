#pragma once

#include <chrono>
#include <optional>

namespace velmora::shell {

// How long a page waits before it is loaded again after its web process
// ended: at once the first time, then 1 s, 5 s and 30 s while the process
// keeps ending within a minute of the last reload, so a page that kills its
// process cannot keep the machine busy.
class CrashBackoff {
  public:
    std::chrono::milliseconds next(std::chrono::steady_clock::time_point now);

  private:
    std::optional<std::chrono::steady_clock::time_point> last_reload_;
    unsigned streak_ = 0;
};

// How long to wait before trying a failed load again: 5 s, doubling up to 5 min.
class RetryInterval {
  public:
    std::chrono::seconds next();
    void reset() { next_ = first; }

  private:
    static constexpr std::chrono::seconds first{5};
    static constexpr std::chrono::seconds longest{300};
    std::chrono::seconds next_ = first;
};

}  // namespace velmora::shell
