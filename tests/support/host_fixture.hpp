// Test helper: a Dozid-Uv service on an in-memory Wallet, an owner thread that answers the
// phone's questions, and computers that reach the service over its pipe or its loopback listener.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "computer/browser_session.hpp"
#include "link/eggs.hpp"
#include "phone/host_service.hpp"
#include "link/passkey_records.hpp"
#include "support/loopback.hpp"
#include "support/session_events.hpp"

namespace orva::test {

using namespace std::chrono_literals;

inline core::WalletKey fixture_wallet_key() {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0x42);
    return core::WalletKey(bytes);
}

struct FixtureItem {
    std::uint32_t id = 0;
    std::uint8_t item_class = 0;
    std::string name;
    core::Bytes content;
};

inline core::Bytes text_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

/// A page's request for a new passkey.
inline core::PasskeyRequestRecord create_request() {
    core::PasskeyRequestRecord request;
    request.rp_id = "example.com";
    request.rp_name = "Example";
    request.user_handle = core::Bytes{1, 2, 3};
    request.user_name = "ann";
    request.display_name = "Ann";
    request.kind = core::passkey_kind::kCreate;
    return request;
}

/// An in-memory Wallet holding the items, saved.
inline core::Vault fixture_vault(const std::vector<FixtureItem>& items) {
    core::Vault vault = core::vault_new_in_memory();
    auto key = fixture_wallet_key();
    for (const auto& item : items) {
        (void)core::vault_put(vault, key, item.id, item.item_class, item.name, item.content);
    }
    (void)core::vault_save(vault, key);
    return vault;
}

/// Test timers: short delays for closing a link; everything else as in use.
inline core::HostTimers fixture_timers() {
    core::HostTimers timers;
    timers.delayed_close = 50ms;
    return timers;
}

inline core::CarryOnService start_fixture_service(core::Vault vault, core::HostTimers timers = fixture_timers()) {
    auto identity = core::new_link_identity();
    core::ListenOption listen{std::pair{core::IpAddress::v4(127, 0, 0, 1), std::uint16_t{0}}, true};
    auto service = core::start_carry_on_service(std::move(vault), fixture_wallet_key(), std::move(*identity), listen,
                                                timers);
    return service ? *service : nullptr;
}

/// The phone's owner: takes every phone event and answers approvals, step-ups and passkey
/// questions as told.
class Owner {
public:
    explicit Owner(core::CarryOnService service) : service_(std::move(service)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Owner() {
        stop_ = true;
        thread_.join();
    }

    std::atomic<int> approval{1};  // the answer byte, or -1 to leave approvals unanswered
    std::atomic<bool> answer_questions{true};
    std::atomic<bool> allow_stepups{true};
    std::atomic<int> passkey_account{0};

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// Waits until an event containing `text` was posted; gives whether one was.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(text) > 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& event : events_) n += event.find(text) != std::string::npos;
        return n;
    }

private:
    static std::uint32_t id_of(const std::string& event) {
        auto at = event.find("\"id\":");
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(event.substr(at + 5)));
    }

    void run() {
        while (!stop_) {
            auto event = core::pop_phone_event(*service_);
            if (!event) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // What to answer is settled first, and the event is kept before the answer goes: the
            // phone acts on an answer at once, and a test that sees the act counts the event.
            std::function<void()> answer;
            if (event->starts_with("{\"type\":\"approve\"") && approval >= 0) {
                auto given = core::approval_answer_from_byte(std::uint8_t(approval.load()));
                answer = [this, id = id_of(*event), given] { core::answer_approval(*service_, {id, given}); };
            } else if (event->starts_with("{\"type\":\"stepup\"") && answer_questions) {
                answer = [this, id = id_of(*event), allow = allow_stepups.load()] {
                    core::answer_stepup_request(service_->shared->questions, id, allow);
                };
            } else if (event->starts_with("{\"type\":\"passkey\"") && answer_questions) {
                answer = [this, id = id_of(*event), account = passkey_account.load()] {
                    core::answer_passkey_request(service_->shared->questions, id, account);
                };
            }
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(*event));
            }
            if (answer) answer();
        }
    }

    core::CarryOnService service_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::thread thread_;
};

enum class Over { Pipe, Tcp };

/// A computer's link to the service: through its pipe, or to its listener with `identity`.
inline core::Result<core::Link> connect_computer(core::CarryOnServiceState& service, Over over,
                                                 const core::LinkIdentity& identity) {
    if (over == Over::Pipe) return core::connect_carry_on_service(service.local_pipe);
    return core::connect_link_tcp(connect_loopback(core::service_port(service)), identity);
}

/// A computer's session with the service and every event it reported.
struct Computer {
    core::LinkIdentity identity = *core::new_link_identity();
    core::DeviceIdentity device = core::new_device_identity();
    std::shared_ptr<core::SharedJournal> journal = core::new_shared_journal();
    std::optional<core::BrowserSession> session;
    std::vector<std::string> seen;

    bool start(core::CarryOnServiceState& service, Over over) {
        auto link = connect_computer(service, over, identity);
        if (!link) return false;
        auto started = core::start_browser_session(std::move(*link), device.device_id, device.signing_key.public_key,
                                                   false, false, journal);
        if (!started) return false;
        session.emplace(std::move(*started));
        return true;
    }

    /// The next event's line, or "none" when nothing came in time.
    std::string next(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = core::take_session_event(*session)) {
                seen.push_back(describe(*event));
                return seen.back();
            }
            std::this_thread::sleep_for(1ms);
        }
        return "none";
    }
    /// Takes events until one starts with `prefix`; gives whether it came.
    bool until(std::string_view prefix) {
        for (;;) {
            std::string line = next();
            if (line.starts_with(prefix)) return true;
            if (line == "none" || line.starts_with("Ended") || line.starts_with("LinkLost")) return false;
        }
    }
    /// Takes events until the session ends; gives every line seen.
    std::vector<std::string> finish() {
        auto ending = [](const std::string& line) { return line.starts_with("Ended") || line.starts_with("LinkLost"); };
        if (!seen.empty() && ending(seen.back())) return seen;
        for (;;) {
            std::string line = next();
            if (line == "none" || line.starts_with("Ended") || line.starts_with("LinkLost")) return seen;
        }
    }
};

}  // namespace orva::test
