/*
 * A real Clock backed by the standard steady and system clocks, shared as one static instance.
 */
#include "support/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora {

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

bool SystemClock::sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) const {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock<std::mutex> held(mutex);
    // The predicate is never true and nothing notifies this variable, so the wait ends only at the
    // timeout or when stop is requested.
    never_notified.wait_for(held, stop, d, [] { return false; });
    return !stop.stop_requested();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace velmora
