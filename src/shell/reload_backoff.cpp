/*
 * Computes reload waits that climb through a fixed table after quick repeat crashes, and retry
 * waits that double from 5 s up to 300 s (5, 10, 20 … 160, 300).
 */
#include "shell/reload_backoff.hpp"

#include <algorithm>
#include <array>

namespace velmora::shell {

std::chrono::milliseconds CrashBackoff::next(std::chrono::steady_clock::time_point now) {
    using namespace std::chrono_literals;
    constexpr std::array<std::chrono::milliseconds, 4> delays{0ms, 1s, 5s, 30s};
    constexpr auto settled_after = std::chrono::minutes(1);
    bool soon_again = last_reload_ && now - *last_reload_ < settled_after;
    streak_ = soon_again ? std::min<unsigned>(streak_ + 1, delays.size() - 1) : 0;
    auto delay = delays.at(streak_);
    // Recorded as the moment the reload happens, so the minute counts from the reload, not from
    // the crash.
    last_reload_ = now + delay;
    return delay;
}

std::chrono::seconds RetryInterval::next() {
    auto interval = next_;
    next_ = std::min(next_ * 2, longest);
    return interval;
}

}  // namespace velmora::shell
