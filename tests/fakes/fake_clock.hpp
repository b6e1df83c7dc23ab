#pragma once

// A clock that moves only when told to. Sleeping returns at once and moves
// time forward by the requested amount, so waits take no real time. A stop
// requested before or during a sleep ends it as the real clock's does: early,
// answering false, with time left where it was.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "support/clock.hpp"

namespace velmora {

class FakeClock final : public Clock {
  public:
    // 2024-01-01T00:00:00Z: far from the epoch, so code that subtracts
    // seconds from "now" never goes below zero by accident.
    static constexpr std::chrono::system_clock::time_point default_wall_start{
        std::chrono::seconds(1704067200)};

    explicit FakeClock(std::chrono::system_clock::time_point wall = default_wall_start)
        : wall_(wall) {}

    std::chrono::steady_clock::time_point monotonic_now() const override {
        std::lock_guard<std::mutex> held(mutex_);
        return monotonic_;
    }

    std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard<std::mutex> held(mutex_);
        return wall_;
    }

    bool sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) const override {
        std::unique_lock<std::mutex> held(mutex_);
        sleeps_.push_back(d);
        if (stop.stop_requested()) {
            return false;
        }
        ++sleepers_;
        changed_.notify_all();
        // A sleep released before the stop came still ran its whole course.
        bool released = changed_.wait(held, stop, [this] { return !held_; });
        --sleepers_;
        if (!released) {
            return false;
        }
        move_locked(d);
        return true;
    }

    // While held, sleepers wait for release_sleeps(), so a test can act while a
    // task sleeps and then let it wake.
    void hold_sleeps() {
        std::lock_guard<std::mutex> held(mutex_);
        held_ = true;
    }

    void release_sleeps() {
        std::lock_guard<std::mutex> held(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    // Waits (up to a deadline that only a hang reaches) until `count` sleepers wait.
    bool wait_for_sleepers(std::size_t count) const {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, std::chrono::seconds(10),
                                 [&] { return sleepers_ >= count; });
    }

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard<std::mutex> held(mutex_);
        move_locked(d);
    }

    // Sets the wall clock only, as a user or NTP changing the system time
    // would; the monotonic clock does not move.
    void set_wall(std::chrono::system_clock::time_point wall) {
        std::lock_guard<std::mutex> held(mutex_);
        wall_ = wall;
    }

    // Every sleep requested so far, in order.
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard<std::mutex> held(mutex_);
        return sleeps_;
    }

  private:
    void move_locked(std::chrono::nanoseconds d) const {
        monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    // sleep_for is const in the interface, yet sleeping moves fake time.
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
    mutable std::chrono::system_clock::time_point wall_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
    mutable std::condition_variable_any changed_;
    mutable std::size_t sleepers_ = 0;
    bool held_ = false;
};

}  // namespace velmora
