// ctest-labels: threads
// The phone's service read to the very end of the link by an independent Noise peer: whatever
// ends a visit, the computer receives exactly one Bye, and it gives the right reason.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "link/messages.hpp"
#include "support/hex.hpp"
#include "support/host_fixture.hpp"
#include "support/interactive_process.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

std::string peer_script() {
    const char* root = std::getenv("ORVA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/interop/noise_peer.py";
}

/// The dissononce initiator over the service's listener; it carries messages we encode and
/// reports every message it receives until the stream ends.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port)
        : process_({"/usr/bin/python3", peer_script(), "raw-initiator", std::to_string(port)}) {}

    bool linked() { return process_.wait_for("linked\n", 20s); }
    bool send(const WireMessage& message) {
        auto bytes = encode_message(message);
        return bytes && process_.write("send " + hex_lower(*bytes) + "\n");
    }
    bool hello() {
        PublicKey32 device_key;
        device_key.fill(0xd0);
        return send(HelloComputer{{7, 7, 7}, device_key, false, false});
    }
    /// Every message received once the link has ended; none when it did not end in time.
    std::optional<std::vector<WireMessage>> read_to_end(std::chrono::milliseconds limit = 20s) {
        if (!process_.wait_for("end\n", limit)) return std::nullopt;
        std::vector<WireMessage> messages;
        std::string output = process_.output();
        for (std::size_t at = 0; (at = output.find("recv ", at)) != std::string::npos;) {
            auto line_end = output.find('\n', at);
            auto message = decode_message(from_hex(output.substr(at + 5, line_end - at - 5)));
            EXPECT_TRUE(message) << output.substr(at, line_end - at);
            if (message) messages.push_back(std::move(*message));
            at = line_end;
        }
        return messages;
    }

private:
    InteractiveProcess process_;
};

std::vector<int> bye_reasons(const std::vector<WireMessage>& messages) {
    std::vector<int> reasons;
    for (const auto& message : messages) {
        if (auto* bye = std::get_if<Bye>(&message)) reasons.push_back(bye->reason);
    }
    return reasons;
}

struct ByeCase {
    const char* what;
    int approval;  // the owner's answer byte, -1 for none
    std::function<void(HostTimers&)> timers;
    /// Runs once the peer sent its Hello.
    std::function<void(CarryOnServiceState&, Owner&, RawPeer&)> then;
    int reason;
    bool denied_visit_first = false;
};

TEST(PhoneByes, EveryEndGivesExactlyOneByeWithItsReason) {
    auto nothing = [](HostTimers&) {};
    auto wait_admitted = [](CarryOnServiceState&, Owner& owner, RawPeer&) {
        ASSERT_TRUE(owner.wait_for("\"type\":\"serving\""));
    };
    const std::vector<ByeCase> cases = {
        {"the computer's own Bye", 1, nothing,
         [&](CarryOnServiceState& service, Owner& owner, RawPeer& peer) {
             wait_admitted(service, owner, peer);
             ASSERT_TRUE(peer.send(Bye{bye::kNormal}));
         },
         bye::kNormal},
        {"refused by the owner", 0, nothing, [](CarryOnServiceState&, Owner&, RawPeer&) {}, bye::kNotApproved},
        {"refused during a lockout", 0, [](HostTimers& timers) { timers.lockout.threshold = 1; },
         [](CarryOnServiceState&, Owner&, RawPeer&) {}, bye::kLockedOut, true},
        {"ended by the owner", 1, nothing,
         [&](CarryOnServiceState& service, Owner& owner, RawPeer& peer) {
             wait_admitted(service, owner, peer);
             ASSERT_TRUE(end_computer_session(service));
         },
         bye::kEndedByOwner},
        {"the service stopped while the owner was asked", -1, nothing,
         [](CarryOnServiceState& service, Owner& owner, RawPeer&) {
             ASSERT_TRUE(owner.wait_for("\"type\":\"approve\""));
             stop_carry_on_service(service);
         },
         bye::kNotApproved},
        {"the guest's time is up", 3, [](HostTimers& timers) { timers.guest_length = 300ms; }, wait_admitted,
         bye::kGuestTimeUp},
        {"a message before the Hello", 1, nothing, nullptr, bye::kError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto timers = fixture_timers();
        timers.delayed_close = 1s;  // room for the Bye of a visit ended on the phone, even under load
        c.timers(timers);
        auto service = start_fixture_service(fixture_vault({{9, 1, "wallet/bookmarks", text_bytes("bm")}}), timers);
        ASSERT_TRUE(service);
        Owner owner(service);
        owner.approval = c.approval;
        if (c.denied_visit_first) {
            RawPeer denied(service_port(*service));
            ASSERT_TRUE(denied.linked() && denied.hello());
            ASSERT_TRUE(denied.read_to_end());
        }
        RawPeer peer(service_port(*service));
        ASSERT_TRUE(peer.linked());
        if (c.then) {
            ASSERT_TRUE(peer.hello());
            c.then(*service, owner, peer);
        } else {
            ASSERT_TRUE(peer.send(Ping{1}));
        }
        auto messages = peer.read_to_end();
        ASSERT_TRUE(messages) << "the link did not end";
        EXPECT_EQ(bye_reasons(*messages), std::vector<int>{c.reason});
    }
}

}  // namespace
