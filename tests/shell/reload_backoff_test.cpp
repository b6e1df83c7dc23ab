#include "shell/reload_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

TEST(CrashBackoff, BacksOffWhileTheProcessKeepsEndingAndForgetsOnceItHeld) {
    shell::CrashBackoff backoff;
    Instant now{1000h};
    std::vector<std::chrono::milliseconds> delays;
    // Each crash comes half a second after the reload it followed.
    for (int crash = 0; crash < 6; ++crash) {
        auto delay = backoff.next(now);
        delays.push_back(delay);
        now += delay + 500ms;
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{0ms, 1s, 5s, 30s, 30s, 30s}));
    // A minute of a page that held counts as recovered; just under does not.
    now += 59s;
    EXPECT_EQ(backoff.next(now), 30s);
    now += 30s + 60s;
    EXPECT_EQ(backoff.next(now), 0ms);
    EXPECT_EQ(backoff.next(now), 1s);
}

TEST(RetryInterval, DoublesFromFiveSecondsToFiveMinutesAndStartsOverOnReset) {
    shell::RetryInterval interval;
    std::vector<std::chrono::seconds> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(interval.next());
    }
    EXPECT_EQ(seen,
              (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}));
    interval.reset();
    EXPECT_EQ(interval.next(), 5s);
}

}  // namespace
}  // namespace velmora
