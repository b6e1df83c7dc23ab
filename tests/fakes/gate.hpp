#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::testing {

// Opens once; waiters wake then, or give up after HangSeconds, which only a
// hang reaches.
template <int HangSeconds>
class Gate {
  public:
    void open() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    bool wait() {
        std::unique_lock<std::mutex> held(mutex_);
        return opened_.wait_for(held, std::chrono::seconds(HangSeconds), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace velmora::testing
