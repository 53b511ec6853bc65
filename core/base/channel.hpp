// An unbounded multi-producer, single-consumer channel. Senders are copied freely; the receiver
// learns when every sender is gone, and senders learn when the receiver is gone.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/errors.hpp"

namespace orva::core {

/// A receive that gives no value fails with `Io` and one of these errno values: nothing there
/// yet, nothing arrived in time, or nothing will ever arrive again (every sender is gone and the
/// queue is empty).
inline constexpr int kChannelEmpty = EAGAIN;
inline constexpr int kChannelTimedOut = ETIMEDOUT;
inline constexpr int kChannelClosed = EPIPE;

/// True for the failure of a receive from a channel that no sender can reach any more.
constexpr bool is_channel_closed(const CoreError& error) {
    return error.is_io() && error.error_number() == kChannelClosed;
}

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    /// A sender of no channel: every send fails.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    /// Queues the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->receiver_alive) {
                lock.unlock();
                return false;  // `value` is released here, outside the lock
            }
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        return true;
    }

    /// True while the receiver is still there.
    bool connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    friend class Receiver<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    /// Senders fail from now on, and whatever is still queued is released.
    ~Receiver() { close(); }

    /// Waits for the next value; `kChannelClosed` once the queue is empty and no sender is left.
    Result<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    /// Waits at most until `deadline`; `kChannelTimedOut` when nothing came by then.
    Result<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->arrived.wait_until(lock, deadline,
                                        [&] { return !state_->queue.empty() || state_->senders == 0; })) {
            return fail(CoreError::io(kChannelTimedOut));
        }
        return take(lock);
    }

    /// Waits at most `timeout`.
    template <typename Rep, typename Period>
    Result<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

    /// Never waits: `kChannelEmpty` when nothing is queued but a sender is left.
    Result<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (state_->queue.empty() && state_->senders > 0) return fail(CoreError::io(kChannelEmpty));
        return take(lock);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Result<T> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return fail(CoreError::io(kChannelClosed));
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    void close() {
        if (!state_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            left.swap(state_->queue);
        }
        state_.reset();
        // `left` is released here, outside the lock: a value's destructor may itself send.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A fresh channel with one sender and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace orva::core
