// The computer's private address, found and served on inside a network namespace this test
// makes, so that no real network is touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "share/nearby_server.hpp"

using namespace orva::core;

namespace {

constexpr int kNoNamespace = 77;

/// Runs `body` in a child process inside a new network namespace whose loopback device is up
/// and set up further by the `ip` commands in `setup` ("addr add 10.1.2.3/8 dev lo", ...).
/// Returns the child's exit code: `body`'s result, or `kNoNamespace` when the namespace could
/// not be made.
int in_network_namespace(const std::vector<std::string>& setup, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
        std::string commands = "ip link set lo up";
        for (const auto& command : setup) commands += " && ip " + command;
        if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0) ::_exit(kNoNamespace);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

/// The status line the server answers a GET of `target` at `address`:`port` with.
std::string status_line(const char* address, std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char piece[256];
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n > 0) answer.assign(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

TEST(LocalPrivateIpv4, IsTheAddressTheRoutesChoose) {
    struct Case {
        std::vector<std::string> setup;
        const char* found;  // nullptr: none
    };
    const Case cases[] = {
        {{}, nullptr},                                 // loopback only: no probe has a route
        {{"addr add 10.1.2.3/8 dev lo"}, "10.1.2.3"},  // the second probe
        {{"addr add 192.168.7.9/16 dev lo"}, "192.168.7.9"},
        {{"addr add 172.20.0.4/12 dev lo"}, "172.20.0.4"},
        {{"addr add 169.254.3.3/16 dev lo"}, "169.254.3.3"},
        // Every probe routed, but from an address outside the local ranges.
        {{"addr add 100.64.0.1/10 dev lo", "route add default dev lo"}, nullptr},
        {{"addr add 100.64.0.1/10 dev lo", "addr add 10.9.9.9/8 dev lo", "route add default dev lo"}, "10.9.9.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup.empty() ? std::string("loopback only") : c.setup.back());
        int code = in_network_namespace(c.setup, [&] {
            auto found = local_private_ipv4();
            if (!c.found) return found ? 1 : 0;
            return found && ip_address_text(*found) == c.found ? 0 : 2;
        });
        if (code == kNoNamespace) GTEST_SKIP() << "no network namespace can be made here";
        EXPECT_EQ(code, 0);
    }
}

TEST(NearbyShare, ServesOnThePrivateAddressItWasGiven) {
    int code = in_network_namespace({"addr add 10.1.2.3/8 dev lo"}, [] {
        auto address = local_private_ipv4();
        if (!address) return 1;
        auto share = start_nearby_share(*address, "a.txt", as_bytes("x"), kShareOneTime);
        if (!share || !share->link.starts_with("http://10.1.2.3:")) return 2;
        const auto port = static_cast<std::uint16_t>(std::stoi(share->link.substr(16)));
        const std::string token = share->link.substr(share->link.find('/', 16) + 1, 32);
        if (status_line("10.1.2.3", port, "/" + token + "/s") != "HTTP/1.1 200 OK") return 3;
        // The listener is on that address alone.
        if (!status_line("127.0.0.1", port, "/" + token + "/s").empty()) return 4;
        return 0;
    });
    if (code == kNoNamespace) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(code, 0);
}
