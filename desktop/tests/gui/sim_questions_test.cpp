// ctest-labels: gui
// The simulated phone's panel on the real engine answers a step-up question with its Allow and
// Deny buttons, and passkey questions with a button per account and a refuse button.
#include <filesystem>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "phone/phone_items.hpp"
#include "support/main_context.hpp"
#include "support/sim_window.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimQuestionsPanel : public SimWindowTest {
protected:
    SimQuestionsPanel() : SimWindowTest("sim-questions") {}

    bool panel_says(AppState& state, const std::string& text) {
        // The phone's screen beside the page, or its panel in a narrow window.
        return ui_result(state,
                         "(document.getElementById('phone-side').textContent+"
                         "document.getElementById('p-phone').textContent).includes(" +
                             json_string(text) + ")") == "true";
    }
    /// The phone's passkey questions still waiting for an answer.
    static std::size_t waiting_passkeys(AppState& state) {
        return state.sim.phone->service->shared->questions.passkeys.size();
    }
    /// Whether the phone's Wallet holds its passkey list.
    static bool phone_has_passkeys(AppState& state) {
        auto& context = *state.sim.phone->service->context;
        std::lock_guard lock(context.wallet_mutex);
        return core::find_item_id_by_name(context.wallet, "phone/passkeys").has_value();
    }

    static core::PasskeyRequestRecord passkey_request(std::uint8_t kind) {
        core::PasskeyRequestRecord request;
        request.rp_id = "example.com";
        request.kind = kind;
        request.client_data_hash.fill(0xab);
        if (kind == core::passkey_kind::kCreate) {
            request.rp_name = "Example";
            request.user_handle = {7, 7};
            request.user_name = "ann";
            request.display_name = "Ann";
        }
        return request;
    }
};

TEST_F(SimQuestionsPanel, StepUpAndPasskeyQuestionsAreAnsweredWithThePanelsButtons) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    auto& loop = *this->loop;

    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 60s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s));
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s));
    ui_result(state, "orva.open('home');true");

    // A stopped sensitive site: the phone panel opens with the question; Allow confirms it.
    replace_sensitive_hosts(*state.privacy.sensitive_sites, {"bank.example"});
    queue->post(event::SensitiveSite{"bank.example", "about:blank"});
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-stepup-allow"); }, 60s));
    EXPECT_TRUE(panel_says(state, "The computer asks to open bank.example, a sensitive site."));
    click(state, "sim-stepup-allow");
    ASSERT_TRUE(pump_until([&] { return state.visit.step_up_answers.empty(); }, 60s));
    EXPECT_FALSE(sensitive_site_to_confirm(*state.privacy.sensitive_sites, "https://bank.example/"));
    EXPECT_FALSE(shown(state, "sim-stepup-allow"));

    // Asked again, Deny refuses.
    queue->post(event::SensitiveSite{"bank.example", "about:blank"});
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-stepup-deny"); }, 60s));
    click(state, "sim-stepup-deny");
    const std::string refused = json_string("Your phone did not confirm, so bank.example stays closed.");
    ASSERT_TRUE(pump_until(
        [&] {
            return state.visit.step_up_answers.empty() &&
                   ui_result(state, "[...document.querySelectorAll('#messages .msg .text')].some((m)=>m.textContent==" +
                                        refused + ")") == "true";
        },
        60s));

    // A new passkey: the question names the site and the account; refused, then made.
    ui_result(state, "orva.open('home');true");
    core::request_passkey(*state.visit.session, passkey_request(core::passkey_kind::kCreate));
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-passkey-refuse"); }, 60s));
    EXPECT_TRUE(panel_says(state, "example.com wants to make a passkey for ann."));
    click(state, "sim-passkey-refuse");
    ASSERT_TRUE(pump_until([&] { return waiting_passkeys(state) == 0 && !shown(state, "sim-passkey-refuse"); }, 60s));
    core::request_passkey(*state.visit.session, passkey_request(core::passkey_kind::kCreate));
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-passkey-0"); }, 60s));
    EXPECT_FALSE(phone_has_passkeys(state));
    click(state, "sim-passkey-0");
    ASSERT_TRUE(pump_until([&] { return phone_has_passkeys(state) && !shown(state, "sim-passkey-0"); }, 60s));

    // A sign-in: one button per account of the site.
    core::request_passkey(*state.visit.session, passkey_request(core::passkey_kind::kGet));
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-passkey-0"); }, 60s));
    EXPECT_EQ(ui_result(state, "document.getElementById('sim-passkey-0').textContent"), json_string("ann"));
    EXPECT_FALSE(shown(state, "sim-passkey-1"));
    EXPECT_TRUE(shown(state, "sim-passkey-refuse"));
    click(state, "sim-passkey-0");
    ASSERT_TRUE(pump_until([&] { return waiting_passkeys(state) == 0 && !shown(state, "sim-passkey-0"); }, 60s));

    // Leaving ends the visit, after which closing the window quits.
    ui_result(state, "send('go');true");
    ASSERT_TRUE(pump_until([&] { return !state.has_session() && link_text(state) == "anon"; }, 60s));
    loop.close_requested();
    EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace orva::desktop::test
