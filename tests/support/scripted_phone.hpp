// Test peer: plays the phone's side of a session from a table of steps. It accepts the link on
// its transport, then sends, expects, holds or drops as each step says, and finally reads until
// the computer ends the link. Everything it received is kept for the test to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "link/messages.hpp"
#include "base/secret.hpp"
#include "link/transport.hpp"

namespace orva::test {

/// One message from the computer; for a `JournalPush` or `CrumbPush` also the payload gathered
/// from the `StreamData` pieces that follow it.
struct PhoneReceived {
    core::WireMessage message;
    core::SecretBytes payload;
};

/// Checks what arrived: an empty text when it is right, otherwise what is wrong.
using PhoneCheck = std::function<std::string(const PhoneReceived&)>;

struct PhoneStep {
    enum class Kind { Send, SendFrame, Expect, Hold, Drop };
    Kind kind = Kind::Send;
    core::WireMessage message = core::Ping{};
    core::Bytes frame{};
    PhoneCheck check{};
    /// Pings from the computer are passed over while this step waits for something else.
    bool skip_pings = true;
    std::string name;
};

/// Sends one message.
PhoneStep send(core::WireMessage message);
/// Sends these bytes as one frame's plaintext, whatever they hold.
PhoneStep send_frame(core::Bytes plaintext);
/// Expects exactly this message next (with an empty payload for a push).
PhoneStep expect(core::WireMessage message);
/// Expects exactly this push header followed by this payload.
PhoneStep expect_push(core::WireMessage header, core::ByteView payload);
/// Expects the next message to pass `check`.
PhoneStep expect_that(std::string name, PhoneCheck check);
/// Expects a message of kind `M`, whatever its fields.
template <typename M>
PhoneStep expect_kind(std::string name) {
    return expect_that(std::move(name), [](const PhoneReceived& got) {
        return std::holds_alternative<M>(got.message) ? std::string() : std::string("another kind");
    });
}
/// Marks `name` as reached and waits until the test calls `release`.
PhoneStep hold(std::string name);
/// Shuts the link down in both directions.
PhoneStep drop();

/// A text naming the message's kind and showing its encoding in hex.
std::string describe_message(const core::WireMessage& message);

/// What the phone saw, once it has finished.
struct PhoneReport {
    std::vector<std::string> failures;
    /// Everything the computer sent, pings included, in order.
    std::vector<core::WireMessage> received;
};

struct PhoneSettings {
    /// Read and write timeout of the phone's link: a broken test fails instead of hanging.
    std::chrono::milliseconds timeout{20'000};
    /// The phone's static key pair; a fresh one when none is given.
    std::optional<core::LinkIdentity> identity;
};

class ScriptedPhone {
public:
    /// Starts the phone's thread: it accepts a link on `transport` and plays `steps`.
    ScriptedPhone(core::Transport transport, std::vector<PhoneStep> steps, PhoneSettings settings = {});
    ScriptedPhone(const ScriptedPhone&) = delete;
    ScriptedPhone& operator=(const ScriptedPhone&) = delete;
    ~ScriptedPhone();

    /// Waits until the phone reaches the hold step `name`; false after `timeout`.
    bool wait_held(const std::string& name, std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
    /// Lets a held phone go on.
    void release();
    /// Waits for the phone to finish (the computer must end the link) and gives its report.
    PhoneReport finish();

    /// The phone's static public key.
    const core::PublicKey32& public_key() const { return identity_.public_key; }

private:
    void run(core::Transport transport, std::vector<PhoneStep> steps);
    void fail_step(std::size_t index, const PhoneStep& step, const std::string& what);

    core::LinkIdentity identity_;
    PhoneSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> reached_;
    bool released_ = false;
    PhoneReport report_;
    std::thread thread_;
};

}  // namespace orva::test
