// ctest-labels: gui
// The sharing panel on the real engine: a file offered with a send code is received through the
// panel's code field and buttons during a visit with the simulated phone, lands in the Briefcase,
// and Escape closes the panel.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/script_json.hpp"
#include "share/transfer_session.hpp"
#include "support/main_context.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

class SharePanel : public SimWindowTest {
protected:
    SharePanel() : SimWindowTest("share-panel") {}

    bool dialog_says(AppState& state, const std::string& text) {
        return ui_result(state, "(document.getElementById('share-dialog')||{textContent:''}).textContent.includes(" +
                                    json_string(text) + ")") == "true";
    }
};

TEST_F(SharePanel, AFileIsReceivedWithASendCodeIntoTheBriefcase) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 60s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s));
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s));
    ui_result(state, "orva.open('home');true");

    // The other device, on this computer's loopback.
    state.sharing.options.allow_loopback = true;
    core::TransferOptions options;
    options.allow_loopback = true;
    core::SecretBytes bytes(1'000, 'q');
    auto offer = core::offer_file("127.0.0.1", "notes.txt", bytes, options);
    ASSERT_TRUE(offer);
    auto& sender = *offer->first;

    ui_result(state, "orva.shareReceive();true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-code"); }, 60s));
    EXPECT_TRUE(dialog_says(state, "Receive from another Orva"));
    ui_result(state, "const f=document.getElementById('share-code');f.value=" + json_string(offer->second) +
                         ";f.dispatchEvent(new Event('input'));true");
    click(state, "share-use");
    ASSERT_TRUE(pump_until([&] { return core::transfer_phase(sender) == core::TransferPhase::Comparing; }, 60s));
    core::answer_transfer(sender, true);
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-yes") && dialog_says(state, "notes.txt (1000 bytes)"); },
                           60s));
    EXPECT_EQ(ui_result(state, "document.getElementById('share-sas').textContent"),
              json_string(core::transfer_codes_text(sender)));
    click(state, "share-yes");
    ASSERT_TRUE(pump_until([&] { return dialog_says(state, "Received. It is in your Briefcase."); }, 60s));
    EXPECT_EQ(core::transfer_phase(sender), core::TransferPhase::Done);
    ASSERT_TRUE(pump_until(
        [&] {
            return std::ranges::any_of(state.visit.briefcase.files,
                                       [](const auto& f) { return f.name.view() == "notes.txt"; });
        },
        60s));

    // Escape closes the panel and ends the activity.
    ui_result(state, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape'}));true");
    ASSERT_TRUE(pump_until([&] { return state.sharing.kind == ShareKind::None && !shown(state, "share-dialog"); },
                           60s));
}

}  // namespace
}  // namespace orva::desktop::test
