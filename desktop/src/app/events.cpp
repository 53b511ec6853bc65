#include "app/events.hpp"

#include <utility>

namespace orva::desktop {

void EventQueue::set_wake(std::function<void()> wake) {
    std::function<void()> now;
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        // Events posted before there was a loop to wake (the views post while they are built)
        // would otherwise wait for ever: a later post finds the queue non-empty and wakes no one.
        if (!events_.empty() && !closed_) now = wake_;
    }
    if (now) now();
}

bool EventQueue::post(UserEvent event) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        bool was_empty = events_.empty();
        events_.push_back(std::move(event));
        if (was_empty) wake = wake_;
    }
    if (wake) wake();
    return true;
}

void EventQueue::wake() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        wake = wake_;
    }
    if (wake) wake();
}

std::deque<UserEvent> EventQueue::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

void EventQueue::close() {
    std::deque<UserEvent> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(events_);
}

}  // namespace orva::desktop
