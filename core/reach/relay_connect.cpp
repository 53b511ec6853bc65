/*
 * Opens a plain TCP connection to a relay given as host and port: the text is split, the name is
 * resolved, and the addresses are tried one after another until tcp_connect succeeds. Failures
 * before the first attempt are reported as a name not found, later ones as a relay not reached.
 */
#include "reach/relay_connect.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <netdb.h>
#include <sys/socket.h>

#include "reach/tcp_connect.hpp"

namespace orva::core {

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

Result<Socket> connect_relay_plain(std::string_view host_and_port, std::chrono::milliseconds limit) {
    constexpr auto not_found = CoreError::rejected("the relay's name could not be found");
    // Splits at the last colon, so earlier colons stay in the host.
    auto colon = host_and_port.rfind(':');
    if (colon == std::string_view::npos) return fail(not_found);
    // Copied because getaddrinfo needs null-terminated text, which a string_view does not promise.
    std::string host(host_and_port.substr(0, colon));
    std::string port(host_and_port.substr(colon + 1));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port must be a number; a service name such as https makes the lookup fail.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return fail(not_found);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // Keeps the copy below within target.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage target{};
        std::memcpy(&target, entry->ai_addr, entry->ai_addrlen);
        // Each address gets the full limit, so three dead ones can take three times as long, and
        // the lookup time comes on top.
        if (auto socket = tcp_connect(target, entry->ai_addrlen, limit)) return std::move(*socket);
    }
    return fail(CoreError::rejected("the relay could not be reached"));
}

}  // namespace orva::core
