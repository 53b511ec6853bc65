/*
 * Keeps numbered connection handles so that one call can shut them all down, and admits sessions
 * singly by ticket; `shut_` and `closed_` are never reset, so a stop also covers callers that
 * arrive later.
 */
#include "phone/network_admission.hpp"

namespace orva::core {

std::optional<std::uint64_t> OpenConnections::add(Transport handle) {
    std::unique_lock lock(mutex_);
    if (shut_) {
        lock.unlock();
        transport_shutdown(handle);
        return std::nullopt;
    }
    std::uint64_t number = next_++;
    open_.emplace(number, std::move(handle));
    return number;
}

void OpenConnections::remove(std::uint64_t number, bool shut_down) {
    // Declared before the lock, so it is destroyed after the mutex is released.
    std::optional<Transport> closing;
    std::lock_guard lock(mutex_);
    if (auto found = open_.find(number); found != open_.end()) {
        closing.emplace(std::move(found->second));
        open_.erase(found);
        if (shut_down) transport_shutdown(*closing);
    }
}

void OpenConnections::shut_all() {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (const auto& [number, handle] : open_) transport_shutdown(handle);
}

std::size_t OpenConnections::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

bool SessionTurns::take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    // With tickets 0 and 1, `serving_` 0 admits the first and becomes 1, yet ticket 1 still waits
    // until `busy_` falls.
    changed_.wait(lock, [&] { return closed_ || (!busy_ && serving_ == ticket); });
    if (closed_) return false;
    busy_ = true;
    ++serving_;
    return true;
}

void SessionTurns::give_back() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    // Wakes all, because only the waiter whose ticket equals `serving_` can go on and a single
    // wake-up might reach another.
    changed_.notify_all();
}

void SessionTurns::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace orva::core
