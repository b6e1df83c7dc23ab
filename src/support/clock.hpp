#pragma once

// Time as the program sees it. Code that waits or compares instants takes a
// Clock, so tests can drive time instead of waiting for it.

#include <chrono>
#include <stop_token>

namespace velmora {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Returns early once `stop` is requested (the program is quitting); true
    // when the whole duration passed.
    virtual bool sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) const = 0;
};

class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point monotonic_now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    bool sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) const override;
};

// The process's one real clock.
const Clock& system_clock();

}  // namespace velmora
