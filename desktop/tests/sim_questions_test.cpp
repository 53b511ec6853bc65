// ctest-labels: threads
// Visits with the simulated phone on the fake engine in which the phone is asked questions: a
// sensitive site of the Wallet confirmed or refused from its screen, and passkey questions of
// this computer's session answered there.
#include <gtest/gtest.h>

#include "commands/sim_commands.hpp"
#include "visit/sensitive_sites.hpp"
#include "visit/session_events.hpp"
#include "app/state_push.hpp"
#include "support/phone_visit.hpp"
#include "visit/wallet_writes.hpp"

namespace orva::desktop::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SimQuestions : public PhoneVisitTest {
protected:
    void SetUp() override {
        PhoneVisitTest::SetUp();
        state->privacy.sensitive_sites->clock = [this] { return now; };
    }

    /// Connects to the simulated phone and approves the visit on its screen.
    void open_visit() {
        message("ready");
        message("sim");
        ASSERT_TRUE(pump_until([&] {
            return state->sim.screen.ask && state->visit.link_state == LinkState::Approving;
        }));
        message("sim-approve", std::to_string(state->sim.screen.ask->id) + "|once");
        ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
        new_toasts();
    }
    /// Leaves the visit and waits until the phone has ended its side too.
    void leave() {
        message("go");
        ASSERT_TRUE(pump_until([&] {
            return link_text(*state) == "anon" && state->sim.screen.notice &&
                   state->sim.screen.notice->first.english().starts_with("Simulated phone: session ended");
        }));
        new_toasts();
    }
    bool navigate(const std::string& address) { return engine.page_setup.on_navigation(address); }
    json pushed() {
        push_state(*state);
        return ui_state();
    }
    /// What the phone's screen was last told to show.
    json phone_screen() {
        auto scripts = ui_scripts();
        for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
            if (it->starts_with("orva.sim(")) return json::parse(it->substr(9, it->size() - 10));
        return {};
    }
    /// Whether the phone panel was opened since the last look.
    bool phone_panel_opened() {
        bool opened = false;
        for (const auto& script : new_ui_scripts()) opened = opened || script == "orva.open(\"phone\")";
        return opened;
    }
    /// Handles the session's events until the answer to passkey request `id` comes; gives it.
    std::optional<core::PasskeyResponseRecord> passkey_answer(std::uint32_t id) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && state->visit.session) {
            auto event = core::take_session_event(*state->visit.session);
            if (!event) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (auto* answer = std::get_if<core::session_event::PasskeyAnswered>(&*event))
                if (answer->request_id == id) return answer->record;
            on_session_event(*state, std::move(*event));
        }
        return std::nullopt;
    }
    /// Asks the phone for a passkey over this computer's session and waits for its screen.
    std::uint32_t ask_passkey(std::uint8_t kind) {
        core::PasskeyRequestRecord request;
        request.rp_id = "example.com";
        request.kind = kind;
        request.client_data_hash.fill(0xcd);
        if (kind == core::passkey_kind::kCreate) {
            request.rp_name = "Example";
            request.user_handle = {1, 2, 3};
            request.user_name = "ann";
            request.display_name = "Ann";
        }
        auto id = core::request_passkey(*state->visit.session, std::move(request));
        EXPECT_TRUE(pump_until([&] { return state->sim.screen.passkey.has_value(); }));
        return id;
    }

    const std::string asking = "bank.example is a sensitive site. Confirm on your phone to open it.";
};

TEST_F(SimQuestions, ASensitiveSiteOpensOnlyWhenThePhoneConfirms) {
    // The Wallet learns the sensitive site through this computer's own write; the next visit
    // receives it with the other items.
    ASSERT_NO_FATAL_FAILURE(open_visit());
    auto record = core::encode_sensitive_sites({"bank.example"});
    ASSERT_TRUE(record);
    ASSERT_TRUE(wallet_write(*state, 0, 0, "wallet/sensitive", *record).written);
    ASSERT_TRUE(pump_until([&] { return state->visit.awaiting_ack.empty(); }));
    ASSERT_NO_FATAL_FAILURE(leave());
    EXPECT_TRUE(sensitive_hosts(*state->privacy.sensitive_sites).empty());
    ASSERT_NO_FATAL_FAILURE(open_visit());
    EXPECT_EQ(sensitive_hosts(*state->privacy.sensitive_sites), std::vector<std::string>{"bank.example"});

    // The navigation stops and the phone is asked.
    const std::string address = "https://login.bank.example/account";
    new_ui_scripts();
    EXPECT_FALSE(navigate(address));
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.stepup.has_value(); }));
    EXPECT_EQ(new_toasts(), std::vector<std::string>{asking});
    EXPECT_TRUE(phone_panel_opened());
    auto id = state->sim.screen.stepup->id;
    EXPECT_EQ(phone_screen()["stepup"], (json{{"id", id}, {"site", "bank.example"}}));
    EXPECT_EQ(pushed()["session"]["attention"]["text"], "Confirm on your phone to open bank.example.");
    EXPECT_EQ(engine.page->uri, "about:blank");

    // Asking again while the phone has the question shows nothing new.
    EXPECT_FALSE(navigate("https://bank.example/"));
    handle_posted();
    EXPECT_TRUE(new_toasts().empty());
    EXPECT_EQ(state->visit.step_up_answers.size(), 1u);

    // Answers the phone never asked, or that do not read, change nothing but the screen.
    for (const std::string& wrong :
         std::vector<std::string>{std::to_string(id + 1000) + "|1", "x|1", std::to_string(id)}) {
        SCOPED_TRACE(wrong);
        message("sim-stepup", wrong);
        EXPECT_FALSE(state->sim.screen.stepup);
        EXPECT_EQ(phone_screen()["stepup"], nullptr);
    }
    EXPECT_EQ(state->visit.step_up_answers.size(), 1u);

    message("sim-stepup", std::to_string(id) + "|1");
    ASSERT_TRUE(pump_until([&] { return state->visit.step_up_answers.empty(); }));
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"Confirmed on your phone: bank.example is open for 10 minutes."});
    EXPECT_EQ(engine.page->uri, address);
    EXPECT_EQ(pushed()["session"]["attention"], nullptr);
    EXPECT_TRUE(navigate(address));
    posted();

    // Ten minutes later the site needs the phone again, which refuses this time.
    now += 599s;
    EXPECT_TRUE(navigate("https://bank.example/"));
    now += 1s;
    EXPECT_FALSE(navigate("https://bank.example/"));
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.stepup.has_value(); }));
    EXPECT_EQ(new_toasts(), std::vector<std::string>{asking});
    EXPECT_NE(state->sim.screen.stepup->id, id);
    message("sim-stepup", std::to_string(state->sim.screen.stepup->id) + "|0");
    ASSERT_TRUE(pump_until([&] { return state->visit.step_up_answers.empty(); }));
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"Your phone did not confirm, so bank.example stays closed."});
    EXPECT_EQ(engine.page->uri, address);
    EXPECT_FALSE(navigate("https://bank.example/"));
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.stepup.has_value(); }));

    // The link drops while the phone is asked: the question is forgotten, and the site waits for
    // a reconnection.
    message("sim-drop");
    ASSERT_TRUE(pump_until([&] {
        return link_text(*state) == "lost" && state->sim.screen.notice &&
               state->sim.screen.notice->first.english() ==
                   "Simulated phone: session ended (disconnected on this phone).";
    }));
    EXPECT_TRUE(state->visit.step_up_answers.empty());
    EXPECT_EQ(pushed()["session"]["attention"], nullptr);
    new_toasts();
    EXPECT_FALSE(navigate("https://bank.example/"));
    handle_posted();
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{
                  "bank.example is a sensitive site: it opens only after your phone confirms, so reconnect first."});
}

TEST_F(SimQuestions, PasskeyQuestionsAreAnsweredOnThePhonesScreen) {
    ASSERT_NO_FATAL_FAILURE(open_visit());
    new_ui_scripts();

    // A new passkey, refused; an answer that does not read only clears the screen.
    auto request = ask_passkey(core::passkey_kind::kCreate);
    EXPECT_TRUE(phone_panel_opened());
    auto question = phone_screen()["passkey"];
    ASSERT_TRUE(question.is_object()) << question.dump();
    EXPECT_EQ(question["op"], "create");
    EXPECT_EQ(question["rp"], "example.com");
    EXPECT_EQ(question["user"], "ann");
    std::string id = std::to_string(question["id"].get<std::uint32_t>());
    message("sim-passkey", id + "|none");
    EXPECT_FALSE(state->sim.screen.passkey);
    EXPECT_EQ(phone_screen()["passkey"], nullptr);
    message("sim-passkey", id + "|-1");
    auto refused = passkey_answer(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, core::passkey_status::kRefused);

    // Made this time, then used to sign in: the sign-in question lists the account.
    request = ask_passkey(core::passkey_kind::kCreate);
    message("sim-passkey", std::to_string(phone_screen()["passkey"]["id"].get<std::uint32_t>()) + "|0");
    auto made = passkey_answer(request);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, core::passkey_status::kDone);
    EXPECT_EQ(made->kind, core::passkey_kind::kCreate);

    request = ask_passkey(core::passkey_kind::kGet);
    question = phone_screen()["passkey"];
    EXPECT_EQ(question["op"], "get");
    EXPECT_EQ(question["accounts"], json{"ann"});
    message("sim-passkey", std::to_string(question["id"].get<std::uint32_t>()) + "|0");
    auto signed_in = passkey_answer(request);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, core::passkey_status::kDone);
    EXPECT_EQ(signed_in->kind, core::passkey_kind::kGet);
    EXPECT_EQ(signed_in->user_handle, (core::Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace orva::desktop::test
