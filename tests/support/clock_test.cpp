/*
 * Tests the Clock interface. system_clock() follows the real monotonic and wall clocks, and
 * FakeClock is a test double for it. sleep_for returns true when it ran its whole duration and
 * false when its stop token ended it. A FakeClock sleep does not wait in real time: it moves the
 * fake time forward and records the duration. hold_sleeps blocks later sleeps until release_sleeps
 * or a stop, and wait_for_sleepers lets a test wait until a thread is blocked that way.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, FollowsTheRealClocks) {
    const Clock& clock = system_clock();
    const auto wall_before = std::chrono::system_clock::now();
    const auto start = clock.monotonic_now();
    // A default std::stop_token can never be stopped, so this sleep must run its whole 5 ms.
    EXPECT_TRUE(clock.sleep_for(5ms, {}));
    EXPECT_GE(clock.monotonic_now() - start, 5ms);
    std::stop_source quitting;
    EXPECT_TRUE(clock.sleep_for(5ms, quitting.get_token()));
    // A stop already requested ends the sleep at once.
    quitting.request_stop();
    const auto stopped_at = clock.monotonic_now();
    EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), quitting.get_token()));
    // The hour-long sleep must return almost at once; the 60 s bounds here and below allow for a
    // slow machine.
    EXPECT_LT(clock.monotonic_now() - stopped_at, 60s);
    EXPECT_GE(clock.wall_now(), wall_before);
    EXPECT_LE(clock.wall_now() - wall_before, 60s);
}

TEST(FakeClock, AdvanceMovesBothClocksAndSetWallOnlyTheWallClock) {
    FakeClock clock;
    const auto mono = clock.monotonic_now();
    EXPECT_EQ(clock.wall_now(), FakeClock::default_wall_start);

    clock.advance(2500ms);
    EXPECT_EQ(clock.monotonic_now() - mono, 2500ms);
    EXPECT_EQ(clock.wall_now() - FakeClock::default_wall_start, 2500ms);

    // A wall time 10 s before the epoch: set_wall may move the wall clock backwards while the
    // monotonic clock stays put.
    const std::chrono::system_clock::time_point past{std::chrono::seconds(-10)};
    clock.set_wall(past);
    EXPECT_EQ(clock.wall_now(), past);
    EXPECT_EQ(clock.monotonic_now() - mono, 2500ms);
}

TEST(FakeClock, SleepsReturnAtOnceAdvanceTimeAndAreRecorded) {
    FakeClock clock;
    const Clock& as_clock = clock;
    const auto mono = clock.monotonic_now();
    const auto real_start = std::chrono::steady_clock::now();
    as_clock.sleep_for(250ms, {});
    as_clock.sleep_for(360s, {});
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 60s);
    // The two sleeps add up: 250 ms plus 360 s is 360250 ms.
    EXPECT_EQ(clock.monotonic_now() - mono, 360250ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 360s}));
}

TEST(FakeClock, AStopEndsASleepEarlyAsTheRealClocksDoes) {
    FakeClock clock;
    const Clock& as_clock = clock;
    const auto mono = clock.monotonic_now();
    EXPECT_TRUE(as_clock.sleep_for(1s, {}));

    std::stop_source quitting;
    quitting.request_stop();
    EXPECT_FALSE(as_clock.sleep_for(1s, quitting.get_token()));
    EXPECT_FALSE(system_clock().sleep_for(std::chrono::hours(1), quitting.get_token()));

    // A stop that comes while the sleep is held wakes it.
    std::stop_source later;
    // From here on a sleep blocks until it is released or stopped. wait_for_sleepers(1) returns
    // true once one thread is blocked, so the stop below reaches a sleep that is already held.
    clock.hold_sleeps();
    bool whole = true;
    std::thread sleeper([&] { whole = as_clock.sleep_for(1s, later.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    later.request_stop();
    sleeper.join();
    EXPECT_FALSE(whole);
    EXPECT_EQ(clock.monotonic_now() - mono, 1s) << "a cut-short sleep moved time";

    // Released before the stop, it ran its course.
    std::stop_source after;
    std::thread released([&] { whole = as_clock.sleep_for(1s, after.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Released before the stop, the sleep completes and adds its 1 s, so time is now 2 s past the
    // start.
    clock.release_sleeps();
    after.request_stop();
    released.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(clock.monotonic_now() - mono, 2s);
}

// Four threads each sleep 1 ms and advance 1 ms a thousand times: 4000 recorded sleeps and 4 ×
// 1000 × 2 ms = 8000 ms of fake time, so no sleep or advance may be lost between threads.
TEST(FakeClock, SleepsFromManyThreadsAllCount) {
    FakeClock clock;
    const auto mono = clock.monotonic_now();
    std::vector<std::thread> sleepers;
    for (int t = 0; t < 4; ++t) {
        sleepers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.sleep_for(1ms, {});
                clock.advance(1ms);
            }
        });
    }
    for (auto& sleeper : sleepers) {
        sleeper.join();
    }
    EXPECT_EQ(clock.sleeps().size(), 4000u);
    EXPECT_EQ(clock.monotonic_now() - mono, 8000ms);
}

}  // namespace
}  // namespace velmora
