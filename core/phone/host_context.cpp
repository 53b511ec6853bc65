/*
 * Keeps the list of session senders through which one session's item change reaches the others,
 * and reads the clock. The list's mutex is held while a change is sent round, so no subscriber is
 * added or removed midway.
 */
#include "phone/host_context.hpp"

#include <algorithm>

namespace orva::core {

std::uint64_t add_subscriber(HostContext& context, Sender<HostInput> sender) {
    std::uint64_t number = context.next_subscriber.fetch_add(1);
    std::lock_guard lock(context.subscribers_mutex);
    context.subscribers.emplace_back(number, std::move(sender));
    return number;
}

void remove_subscriber(HostContext& context, std::uint64_t number) {
    // Declared before the lock, so the sender moved into it is destroyed only after the mutex is
    // released. The remaining subscribers keep their order, and an unknown number removes nothing.
    std::vector<std::pair<std::uint64_t, Sender<HostInput>>> removed;
    std::lock_guard lock(context.subscribers_mutex);
    auto split = std::stable_partition(context.subscribers.begin(), context.subscribers.end(),
                                       [&](const auto& entry) { return entry.first != number; });
    std::move(split, context.subscribers.end(), std::back_inserter(removed));
    context.subscribers.erase(split, context.subscribers.end());
}

void broadcast_item_changed(HostContext& context, std::uint64_t except, std::uint32_t item_id) {
    std::lock_guard lock(context.subscribers_mutex);
    for (const auto& [number, sender] : context.subscribers) {
        if (number != except) (void)sender.send(SessionControl(session_control::ItemChanged{item_id}));
    }
}

std::uint64_t unix_time_now() {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace orva::core
