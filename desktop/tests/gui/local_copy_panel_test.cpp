// ctest-labels: gui
// The copy on this computer in the Privacy panel on the real engine: turned on with a passphrase
// in a visit with the simulated phone, asked for that passphrase, and wiped with its buttons.
#include <fstream>

#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "platform/linux/secret_protector.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

// Drives the Privacy panel through page scripts and checks each step twice, in the shell's state
// and in what the page shows. The fixture's helpers read the panel's text and fill its fields,
// while the single test walks one copy through its life in a fixed order. Storage settings come
// first, then a simulated visit until the wallet is ready, then enabling, unlocking and wiping.
// Clicks take effect while the loop is pumped, so the steps wait on conditions with a limit of 60
// seconds.
class LocalCopyPanel : public SimWindowTest {
protected:
    LocalCopyPanel() : SimWindowTest("local-copy-panel") {}

    // The script's answer comes back as JSON text, so a match is the string "true"; the search is
    // case-sensitive and also finds text in hidden elements.
    bool panel_says(AppState& state, const std::string& text) {
        return ui_result(state, "document.getElementById('p-hood').textContent.includes(" + json_string(text) + ")") ==
               "true";
    }
    void type(AppState& state, const std::string& id, const std::string& text) {
        // Setting a field's value from script fires no input event, so one is dispatched by hand
        // for listeners on the page; json_string turns both arguments into quoted script literals.
        ui_result(state, "(()=>{const f=document.getElementById(" + json_string(id) + ");f.value=" + json_string(text) +
                             ";f.dispatchEvent(new Event('input'));return true})()");
    }
};

TEST_F(LocalCopyPanel, TurnedOnAskedForItsPassphraseAndWipedFromThePrivacyPanel) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    LinuxProtectorSettings settings;
    settings.config_folder = root / "config" / "Orva";
    // With the secret service off and a machine id file written by the test, the protector does
    // not depend on the desktop's keyring or this computer's own id.
    settings.use_secret_service = false;
    settings.machine_id_files = {root / "machine-id"};
    state.phone.protector = std::make_shared<LinuxSecretProtector>(settings);
    state.phone.pairing_path = root / "data" / "Orva" / "pairing.bin";
    state.local_copy.path = root / "data" / "Orva" / "cache.bin";
    state.phone.remember_pairing = true;

    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 60s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s));
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s));

    ui_result(state, "orva.open('hood');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "copy-enable"); }, 60s));
    type(state, "copy-passphrase", "a passphrase of mine");
    click(state, "copy-enable");
    ASSERT_TRUE(pump_until([&] { return state.local_copy.host_cache.has_value(); }, 60s));
    EXPECT_TRUE(state.local_copy.host_cache->has_passphrase);
    // Checked without a further wait: the file must already exist once the state reports the copy.
    EXPECT_TRUE(std::filesystem::exists(*state.local_copy.path));
    ASSERT_TRUE(pump_until([&] { return shown(state, "copy-wipe"); }, 60s));
    EXPECT_TRUE(panel_says(state, "Privacy: Reduced."));
    EXPECT_FALSE(shown(state, "copy-open"));

    // The copy waits for its passphrase: the field and its button are shown; a wrong one keeps it
    // waiting, the right one opens it.
    state.local_copy.local_copy_needs_passphrase = true;
    // The flag was set directly in the state, so the page has to be sent the new state before it
    // can show the button.
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "copy-open"); }, 60s));
    type(state, "copy-passphrase", "not my passphrase");
    click(state, "copy-open");
    ASSERT_TRUE(pump_until([&] { return !state.local_copy.local_copy_passphrase; }, 60s));
    EXPECT_TRUE(state.local_copy.local_copy_needs_passphrase);
    type(state, "copy-passphrase", "a passphrase of mine");
    click(state, "copy-open");
    ASSERT_TRUE(pump_until([&] { return !state.local_copy.local_copy_needs_passphrase; }, 60s));
    // The state changes before the page is redrawn, so the button's disappearance gets its own
    // wait.
    ASSERT_TRUE(pump_until([&] { return !shown(state, "copy-open"); }, 60s));

    click(state, "copy-wipe");
    ASSERT_TRUE(pump_until([&] { return !state.local_copy.host_cache.has_value(); }, 60s));
    EXPECT_FALSE(std::filesystem::exists(*state.local_copy.path));
    ASSERT_TRUE(pump_until([&] { return shown(state, "copy-enable"); }, 60s));
}

}  // namespace
}  // namespace orva::desktop::test
