#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/clock.hpp"
#include "support/guarded.hpp"

namespace velmora {

// The record of one arming; copied, never shared.
struct PastePermit {
    std::uint64_t epoch = 0;
    std::chrono::steady_clock::time_point armed_at;
    std::chrono::system_clock::time_point armed_wall;
};

struct GateState {
    std::uint64_t epoch = 0;
    std::optional<PastePermit> armed;
};

// Ties every paste to one press of the dictation shortcut: each arming or
// disarming moves the epoch, so a permit taken before it is worthless.
class PasteGate {
  public:
    // A poisoned lock changes nothing.
    void arm(const Clock& clock);
    void disarm();

    // The gate as it is now; none when its lock is poisoned.
    std::optional<GateState> state();

  private:
    Guarded<GateState> state_;
};

}  // namespace velmora
