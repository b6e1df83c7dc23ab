#pragma once

// A value behind a mutex that remembers when a holder left its section by an
// exception. Later lockers see the value as poisoned instead of trusting state
// that may be half updated.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace velmora {

struct Poisoned {};

template <class T>
class Guarded;

// Holds the lock of a Guarded<T> for as long as it lives. Move-only.
template <class T>
class Locked {
  public:
    Locked(Locked&& other) noexcept
        : lock_(std::move(other.lock_)),
          value_(other.value_),
          poisoned_(other.poisoned_),
          exceptions_at_entry_(other.exceptions_at_entry_) {}

    Locked& operator=(Locked&& other) noexcept {
        if (this != &other) {
            release();
            lock_ = std::move(other.lock_);
            value_ = other.value_;
            poisoned_ = other.poisoned_;
            exceptions_at_entry_ = other.exceptions_at_entry_;
        }
        return *this;
    }

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    ~Locked() { release(); }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    friend class Guarded<T>;

    Locked(std::unique_lock<std::mutex> lock, T& value, std::atomic<bool>& poisoned)
        : lock_(std::move(lock)),
          value_(&value),
          poisoned_(&poisoned),
          exceptions_at_entry_(std::uncaught_exceptions()) {}

    void release() noexcept {
        if (!lock_.owns_lock()) {
            return;
        }
        // More exceptions in flight than when the section began means one is
        // leaving the section right now.
        if (std::uncaught_exceptions() > exceptions_at_entry_) {
            poisoned_->store(true, std::memory_order_release);
        }
        lock_.unlock();
    }

    std::unique_lock<std::mutex> lock_;
    T* value_;
    std::atomic<bool>* poisoned_;
    int exceptions_at_entry_;
};

template <class T>
class Guarded {
  public:
    explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock. A poisoned value is never handed out; the mutex is
    // released again before the error is returned.
    tl::expected<Locked<T>, Poisoned> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) {
            return tl::unexpected(Poisoned{});
        }
        return Locked<T>(std::move(held), value_, poisoned_);
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Runs f on the value under the lock. An exception from f poisons the
    // value and propagates to the caller.
    template <class F>
    auto with(F&& f) -> tl::expected<std::invoke_result_t<F, T&>, Poisoned> {
        auto guard = lock();
        if (!guard) {
            return tl::unexpected(Poisoned{});
        }
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::invoke(std::forward<F>(f), **guard);
            return {};
        } else {
            return std::invoke(std::forward<F>(f), **guard);
        }
    }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace velmora
