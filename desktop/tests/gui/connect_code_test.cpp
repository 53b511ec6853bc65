// ctest-labels: gui
// The connection code on screen in the real engine: the connect panel draws its QR picture (the
// page's policy lets the data address in) and its text.
#include <chrono>

#include <gtest/gtest.h>

#include "app/script_json.hpp"
#include "app/state_push.hpp"
#include "phone/qr_code.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

class ConnectCode : public SimWindowTest {
protected:
    ConnectCode() : SimWindowTest("connect-code") {}
};

TEST_F(ConnectCode, TheConnectPanelShowsTheCodesPictureAndText) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    const std::string text = "ORVA1:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
    auto qr = qr_svg_data_url(text);
    ASSERT_TRUE(qr);
    state.phone.connection_code = ShownConnectionCode{text, *qr, 0};
    push_state(state);
    ui_open(state, "connect");
    const std::string drawn =
        "(function(){var i=document.getElementById('code-qr');"
        "return !!i && i.complete && i.naturalWidth > 0})()";
    ASSERT_TRUE(pump_until([&] { return ui_result(state, drawn) == "true"; }, 30s));
    EXPECT_EQ(ui_result(state, "document.getElementById('code-text').textContent"), json_string(text));

    state.phone.connection_code.reset();
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return !shown(state, "connection-code"); }, 30s));
}

}  // namespace
}  // namespace orva::desktop::test
