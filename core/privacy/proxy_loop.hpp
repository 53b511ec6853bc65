// The local proxy's serving loops: a few threads, each with its own epoll set, that share the
// listener. A loop accepts a client, checks its peer and the connection limit, reads its request
// head against the head deadline, answers refusals, and forwards plain http to a local host,
// relaying both directions of every connection it holds with one reused buffer until the
// reply has ended. A CONNECT
// request leaves the loop once its head is read, for a thread of its own (its tunnel's copy path).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/errors.hpp"
#include "privacy/proxy_request.hpp"
#include "privacy/proxy_state.hpp"

namespace orva::core {

struct ProxyLoopConfig {
    DohProxy proxy;
    int listener = -1;  // bound and listening; the loops make it non-blocking
    /// Client connections being served: by the loops, or by a CONNECT handler.
    std::shared_ptr<std::atomic<std::size_t>> live_count;
    /// Serves a CONNECT request whose head is read, off the loop: owns `client` (blocking again,
    /// without a read time-out), closes it and then decrements `live_count`.
    std::function<void(int client, ProxyRequest request)> serve_connect;
};

/// Starts `count` serving loops (at least one), which run for the life of the process; the
/// system's error when not even one could start.
Status start_proxy_loops(std::shared_ptr<const ProxyLoopConfig> config, std::size_t count);

}  // namespace orva::core
