// ctest-labels: gui
// The Portable panel in the real engine: it lists the removable drive, shows its progress while a
// make runs, makes a drive with the passphrase typed and opens it again with that passphrase.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "support/sim_window.hpp"
#include "wallet/portable.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PortablePanel : public SimWindowTest {
protected:
    PortablePanel() : SimWindowTest("portable-panel") {}

    /// A removable stick mounted at `stick`, as the drive lister reads the system.
    void plug_in_stick() {
        stick = root / "stick";
        fs::create_directories(stick);
        auto disk = root / "sys/devices/pci/block/sdb";
        fs::create_directories(disk);
        std::ofstream(disk / "removable") << "1\n";
        fs::create_directories(root / "sys/dev/block");
        fs::create_directory_symlink(disk, root / "sys/dev/block/8:16");
        std::ofstream(root / "mountinfo") << "37 1 8:16 / " << stick.string() << " rw - vfat /dev/sdb rw\n";
        shell->drives = DriveLister({root / "mountinfo", root / "sys"}, std::chrono::milliseconds(0));
    }
    void type_passphrase(const std::string& text) {
        ui_result(*shell, "document.getElementById('portable-passphrase').value=" + json_string(text) + ";true");
    }

    fs::path stick;
};

TEST_F(PortablePanel, MakesADriveWithItsProgressAndOpensIt) {
    open_shell();
    if (HasFatalFailure()) return;
    plug_in_stick();
    auto& state = *shell;
    push_state(state);
    ui_open(state, "portable");
    ASSERT_TRUE(pump_until([&] { return shown(state, "portable-make"); }, 30s));
    EXPECT_EQ(ui_result(state, "document.getElementById('portable-drive').value"), json_string(stick.string()));

    // While a make runs the panel shows its progress in place of the form.
    state.portable_busy = true;
    state.portable_making = PortableMaking{stick.string(), true, std::nullopt};
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "portable-progress"); }, 30s));
    EXPECT_FALSE(shown(state, "portable-make"));
    state.portable_busy = false;
    state.portable_making.reset();
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "portable-make"); }, 30s));

    type_passphrase("correct horse battery");
    click(state, "portable-make");
    ASSERT_TRUE(pump_until([&] { return core::portable_drive_id(stick).has_value() && !state.portable_busy; }, 30s));
    // The drive now holds a Portable: the panel offers to open it.
    ASSERT_TRUE(pump_until([&] { return shown(state, "portable-open"); }, 30s));
    type_passphrase("correct horse battery");
    click(state, "portable-open");
    ASSERT_TRUE(pump_until(
        [&] { return state.visit.portable && state.visit.link_state == LinkState::Live && state.visit.wallet_ready; },
        30s));
    state.visit.session.reset();
    reset_after_session(state);
}

}  // namespace
}  // namespace orva::desktop::test
