/*
 * make_queue creates one shared state for a sender and a receiver. send appends under the mutex
 * and wakes the receiver; receive and receive_for wait until an item is queued or the sender is
 * gone, then take the front item. Destroying either end clears its flag in the state, so the other
 * end sees the queue as closed.
 */
#pragma once

// An unbounded one-way queue between threads. Sending never blocks; the queue
// closes for the receiver once its sender is gone, and for the sender once the
// receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    // Cleared when the sender is destroyed or move-assigned; items already queued can still be
    // received.
    bool sender_alive = true;
    // Cleared by the receiver's destructor, after which send returns false.
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            // Closes the old connection first, so its receiver stops waiting instead of blocking
            // forever.
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { close(); }

    // False when nobody receives any more.
    bool send(T item) const {
        // A moved-from or closed sender has no state and sends nothing.
        if (!state_) {
            return false;
        }
        {
            std::lock_guard held(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            state_->items.push_back(std::move(item));
        }
        // Notifies after the lock is released, so the woken receiver can take the mutex at once.
        state_->arrived.notify_all();
        return true;
    }

  private:
    void close() noexcept {
        if (!state_) {
            return;
        }
        {
            std::lock_guard held(state_->mutex);
            state_->sender_alive = false;
        }
        state_->arrived.notify_all();
        // Dropping the state means a later close, such as the one in the destructor, does nothing.
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

enum class Received { item, closed, timed_out };

template <class T>
class QueueReceiver {
  public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = delete;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!state_) {
            return;
        }
        std::lock_guard held(state_->mutex);
        state_->receiver_alive = false;
        // Items left unreceived are destroyed here, not when the last end releases the state.
        state_->items.clear();
    }

    // The next item; none once the queue is empty and its sender gone.
    std::optional<T> receive() {
        std::unique_lock held(state_->mutex);
        state_->arrived.wait(held,
                             [this] { return !state_->items.empty() || !state_->sender_alive; });
        // Returns none only when the queue is empty and the sender is gone. If two items were sent
        // before the sender ended, two calls yield them and a third yields none.
        return take(held);
    }

    // Waits at most `limit`; an item that arrives in time is left in `out`.
    Received receive_for(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
        std::unique_lock held(state_->mutex);
        bool ready = state_->arrived.wait_for(
            held, limit, [this] { return !state_->items.empty() || !state_->sender_alive; });
        if (!ready) {
            // The limit passed with no item queued and the sender still alive; `out` is left
            // unchanged.
            return Received::timed_out;
        }
        out = take(held);
        return out ? Received::item : Received::closed;
    }

  private:
    // The unused lock parameter makes callers show that they hold the mutex.
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace velmora
