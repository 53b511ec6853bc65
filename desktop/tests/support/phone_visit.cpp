/*
 * Connects the shell to a scripted phone whose connection is accepted on a second thread. A test
 * first sets the script with phone_plays, then makes the shell connect, and pumps events and ticks
 * on its own thread. The acceptor thread fills `current_phone`, so the other methods join it
 * before they touch that pointer.
 */
#include "support/phone_visit.hpp"

#include "app/event_handler.hpp"
#include "app/loop.hpp"
#include "support/toasts.hpp"
#include "visit/visit_stores.hpp"

namespace orva::desktop::test {

using namespace std::chrono_literals;

core::PublicKey32 test_wallet_key() {
    core::PublicKey32 key;
    key.fill(0x11);
    return key;
}

void PhoneVisitTest::SetUp() {
    ShellTest::SetUp();
    start();
    pairing_path = root / "data" / "pairing.bin";
    clutch_path = root / "data" / "crumbs";
    std::filesystem::create_directories(clutch_path);
    open_visit_stores(*state, protector, pairing_path, Clutch{clutch_path});
    state->phone.session_settings.keep_alive = 60s;
}

void PhoneVisitTest::TearDown() {
    // The join comes first because the acceptor writes `current_phone`. The base class comes last
    // because it destroys the state that the session is reset in.
    if (acceptor.joinable()) acceptor.join();
    if (state) state->visit.session.reset();
    current_phone.reset();
    ShellTest::TearDown();
}

void PhoneVisitTest::phone_plays(std::vector<orva::test::PhoneStep> steps) {
    // Assigning to a std::thread that is still joinable ends the process, so the earlier acceptor
    // is joined first. The earlier phone's report is dropped here; call finish_phone before this
    // when its failures matter.
    if (acceptor.joinable()) acceptor.join();
    if (current_phone) current_phone->finish();
    current_phone.reset();
    acceptor = std::thread([this, steps = std::move(steps)]() mutable {
        orva::test::PhoneSettings settings;
        settings.identity = phone_identity;
        current_phone = std::make_unique<orva::test::ScriptedPhone>(core::Transport(listener.accept()),
                                                                    std::move(steps), settings);
    });
}

// Waits for the accept to return, so call it only after the shell has been made to connect.
orva::test::ScriptedPhone& PhoneVisitTest::phone() {
    if (acceptor.joinable()) acceptor.join();
    return *current_phone;
}

std::vector<std::string> PhoneVisitTest::finish_phone() {
    auto report = phone().finish();
    return report.failures;
}

bool PhoneVisitTest::pump_until(const std::function<bool()>& done) {
    // Real time, separate from the fixture's `now`, which pumping does not move.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Events come before the tick and the check after both, so `done` sees the results of the
        // same round.
        handle_posted();
        on_tick(*state, control);
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

nlohmann::json PhoneVisitTest::ui_state() {
    auto scripts = ui_scripts();
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
        if (!it->starts_with("orva.set(")) continue;
        // Cuts the 9 characters of the prefix and the closing parenthesis: orva.set({"a":1}) has
        // 17 characters, so 7 are kept from index 9, giving {"a":1}.
        return nlohmann::json::parse(it->substr(9, it->size() - 10));
    }
    return {};
}

std::vector<std::string> PhoneVisitTest::new_toasts() {
    auto scripts = ui_scripts();
    std::vector<std::string> out;
    // The cursor counts scripts, not toasts, and is separate from `seen_scripts`, so this and
    // new_ui_scripts do not use up each other's entries.
    for (; toast_cursor < scripts.size(); ++toast_cursor) {
        if (auto toast = toast_english(scripts[toast_cursor])) out.push_back(*toast);
    }
    return out;
}

std::string PhoneVisitTest::phone_address() const { return "127.0.0.1:" + std::to_string(listener.port); }

std::vector<orva::test::PhoneStep> PhoneVisitTest::approving(std::vector<orva::test::PhoneStep> rest,
                                                             std::uint64_t last_sequence, bool guest) {
    std::vector<orva::test::PhoneStep> steps{
        orva::test::expect_kind<core::HelloComputer>("the computer's hello"), orva::test::hold("approve"),
        orva::test::send(core::HelloPhone{test_wallet_key(), last_sequence, guest})};
    for (auto& step : rest) steps.push_back(std::move(step));
    return steps;
}

}  // namespace orva::desktop::test
