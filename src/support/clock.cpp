#include "support/clock.hpp"

#include <thread>

namespace velmora {

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds d) const {
    std::this_thread::sleep_for(d);
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace velmora
