// A transfer between two network namespaces this test makes, joined by a veth pair, on private
// addresses that exist nowhere else: the path a real local network takes, without loopback.
// It needs root (ip netns); elsewhere it is skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/ip_address.hpp"
#include "share/transfer_session.hpp"

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

/// Two namespaces, "a" with 10.213.7.1 and "b" with 10.213.7.2 on either end of one veth pair;
/// both are deleted (and the pair with them) when this goes.
class NamespacePair {
public:
    NamespacePair() {
        auto tag = std::to_string(::getpid());
        a_ = "orva-share-a-" + tag;
        b_ = "orva-share-b-" + tag;
        ready_ = run("ip netns add " + a_) && run("ip netns add " + b_) &&
                 run("ip link add vs" + tag + " netns " + a_ + " type veth peer name vr" + tag + " netns " + b_) &&
                 run("ip -n " + a_ + " addr add 10.213.7.1/24 dev vs" + tag) &&
                 run("ip -n " + b_ + " addr add 10.213.7.2/24 dev vr" + tag) &&
                 run("ip -n " + a_ + " link set lo up") && run("ip -n " + b_ + " link set lo up") &&
                 run("ip -n " + a_ + " link set vs" + tag + " up") && run("ip -n " + b_ + " link set vr" + tag + " up");
    }
    ~NamespacePair() {
        run("ip netns del " + a_);
        run("ip netns del " + b_);
    }
    bool ready() const { return ready_; }

    /// Runs `body` on a thread of its own inside the namespace; threads it starts stay there.
    static bool run_inside(const std::string& name, const std::function<void()>& body) {
        bool entered = false;
        std::thread([&] {
            int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) body();
        }).join();
        return entered;
    }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_;
    bool ready_ = false;
};

bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

}  // namespace

TEST(TransferAcrossNamespaces, AFileMovesBetweenTwoDevicesOfAPrivateNetworkWithoutLoopback) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NamespacePair pair;
    if (!pair.ready()) GTEST_SKIP() << "network namespaces cannot be made here";

    TransferOptions options;  // as the sharing panel runs it: no loopback
    SecretBytes bytes(70'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);

    std::shared_ptr<TransferSession> sender, receiver;
    std::string code;
    ASSERT_TRUE(NamespacePair::run_inside(pair.a(), [&] {
        auto offer = offer_file("10.213.7.1", "field notes.txt", bytes, options);
        ASSERT_TRUE(offer) << offer.error().debug();
        sender = offer->first;
        code = offer->second;
    }));
    ASSERT_TRUE(sender);
    ASSERT_TRUE(NamespacePair::run_inside(pair.b(), [&] {
        auto session = receive_with_send_code(code, options);
        ASSERT_TRUE(session) << session.error().debug();
        receiver = *session;
    }));
    ASSERT_TRUE(receiver);

    ASSERT_TRUE(eventually([&] { return transfer_phase(*sender) == TransferPhase::Comparing; }))
        << transfer_message(*receiver);
    answer_transfer(*sender, true);
    ASSERT_TRUE(eventually([&] { return transfer_offer_info(*receiver).has_value(); }));
    answer_transfer(*receiver, true);
    ASSERT_TRUE(eventually([&] { return transfer_phase(*receiver) == TransferPhase::Done; }))
        << transfer_message(*receiver);
    EXPECT_TRUE(eventually([&] { return transfer_phase(*sender) == TransferPhase::Done; }));
    auto file = take_received_file(*receiver);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "field notes.txt");
    EXPECT_EQ(file->bytes, bytes);
}

TEST(TransferAcrossNamespaces, AnOfferRefusesAPeerOutsideThePrivateRanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NamespacePair pair;
    if (!pair.ready()) GTEST_SKIP() << "network namespaces cannot be made here";
    // The receiving side has a public address as well; connecting from it is closed at once.
    auto tag = std::to_string(::getpid());
    ASSERT_TRUE(run("ip -n " + pair.a() + " addr add 198.51.100.1/24 dev vs" + tag));
    ASSERT_TRUE(run("ip -n " + pair.b() + " addr add 198.51.100.2/24 dev vr" + tag));

    std::shared_ptr<TransferSession> sender;
    std::string code;
    ASSERT_TRUE(NamespacePair::run_inside(pair.a(), [&] {
        auto offer = offer_file("10.213.7.1", "a.txt", SecretBytes(10, 'x'), TransferOptions{});
        ASSERT_TRUE(offer);
        sender = offer->first;
        code = offer->second;
    }));
    auto parsed = parse_send_code(code);
    ASSERT_TRUE(parsed);
    // A device that comes from a public address is closed at once, before any handshake.
    bool closed = false;
    ASSERT_TRUE(NamespacePair::run_inside(pair.b(), [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage source{};
        auto source_length = make_socket_address(IpAddress::v4(198, 51, 100, 2), 0, source);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), source_length), 0);
        sockaddr_storage target{};
        auto length = make_socket_address(IpAddress::v4(10, 213, 7, 1), parsed->port, target);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), length), 0);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        auto got = ::recv(fd, &byte, 1, 0);
        closed = got == 0 || (got < 0 && errno == ECONNRESET);
        ::close(fd);
    }));
    EXPECT_TRUE(closed);
    EXPECT_EQ(transfer_phase(*sender), TransferPhase::Waiting);
    cancel_transfer(*sender);
}
