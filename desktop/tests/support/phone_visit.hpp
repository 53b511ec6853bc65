// A shell on the fake engine that visits a scripted phone over loopback TCP: the phone listens
// on 127.0.0.1, each connection plays one script, and the test pumps the shell's events and
// ticks until what it waits for is there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/secret_protector.hpp"
#include "support/loopback.hpp"
#include "support/scripted_phone.hpp"
#include "support/shell_fixture.hpp"
#include "support/fake_secret_protector.hpp"

namespace orva::desktop::test {

/// The Wallet key the scripted phones announce.
core::PublicKey32 test_wallet_key();

class PhoneVisitTest : public ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The next connection to the listener plays `steps` with the phone's fixed identity.
    void phone_plays(std::vector<orva::test::PhoneStep> steps);
    /// The phone of the last connection, once it was accepted.
    orva::test::ScriptedPhone& phone();
    /// Finishes the last phone and gives its failures.
    std::vector<std::string> finish_phone();
    /// Handles posted events and ticks until `done` holds; false after 20 seconds.
    bool pump_until(const std::function<bool()>& done);
    /// The UiState the shell pushed last.
    nlohmann::json ui_state();
    /// The toasts shown since the last call.
    std::vector<std::string> new_toasts();
    /// "127.0.0.1:<port>" of the listener.
    std::string phone_address() const;

    /// The scripted phone's first steps: the computer's Hello, a hold named "approve" while the
    /// owner compares the codes, then the phone's Hello.
    static std::vector<orva::test::PhoneStep> approving(std::vector<orva::test::PhoneStep> rest,
                                                        std::uint64_t last_sequence = 0, bool guest = false);

    std::shared_ptr<FakeSecretProtector> protector = std::make_shared<FakeSecretProtector>();
    std::filesystem::path pairing_path;
    std::filesystem::path clutch_path;
    orva::test::LoopbackListener listener = orva::test::LoopbackListener::open();
    core::LinkIdentity phone_identity = *core::new_link_identity();
    std::thread acceptor;
    std::unique_ptr<orva::test::ScriptedPhone> current_phone;
    std::size_t toast_cursor = 0;
};

}  // namespace orva::desktop::test
