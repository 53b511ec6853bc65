// ctest-labels: gui
// A visit with the simulated phone on the real engine: the owner starts it from the connect
// panel, approves on the phone panel, sees the Wallet's bookmarks, saves one, and the phone ends
// the session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "support/main_context.hpp"
#include "support/sim_window.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimVisit : public SimWindowTest {
protected:
    SimVisit() : SimWindowTest("sim-visit") {}

    /// Runs the main context until `done` holds or `limit` has passed.
    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 60s) {
        return pump_until(done, limit);
    }
};

TEST_F(SimVisit, ApproveOnThePhonePanelSeeTheBookmarksSaveOneAndEndOnThePhone) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    auto& loop = *this->loop;

    // A Spanish message whose value holds replacement patterns shows the value as it is, whether
    // it comes as a toast or in the pushed state.
    EXPECT_EQ(
        ui_result(state,
                  "spanish=true;orva.toast(\"Could not connect: a$'b$&c\","
                  "{id:'connecting.failed',values:[\"a$'b$&c\"]});"
                  "var s=[...document.querySelectorAll('#messages .msg .text')].pop().textContent;spanish=false;s"),
        json_string("No se pudo conectar: a$'b$&c"));
    EXPECT_EQ(ui_result(state,
                        "spanish=true;forgetToast();S.session.attention={id:'sensitive.waiting',"
                        "text:'Confirm on your phone to open a$&(b).',values:['a$&(b)']};"
                        "drawStatus();var s=document.getElementById('status').textContent;spanish=false;"
                        "S.session.attention=null;drawStatus();s"),
              json_string("Confirma en tu teléfono para abrir a$&(b)."));

    // The owner opens the connect panel and starts the simulated phone.
    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump([&] { return shown(state, "b-sim"); }));
    ui_result(state, "document.getElementById('b-sim').click();true");

    // The phone panel asks, with the same comparison code the computer shows.
    ASSERT_TRUE(pump([&] { return shown(state, "sim-once"); })) << link_text(state);
    ASSERT_TRUE(state.sim.screen.ask);
    EXPECT_EQ(ui_result(state, "document.getElementById('sim-code').textContent"),
              json_string(state.sim.screen.ask->code));
    ASSERT_TRUE(state.visit.comparison_code);
    ui_result(state, "document.getElementById('sim-once').click();true");

    // The demonstration bookmarks arrive and show on the home panel.
    ASSERT_TRUE(pump([&] { return state.visit.wallet_ready && state.visit.items.bookmarks.size() == 3; }))
        << link_text(state);
    ui_result(state, "orva.open('home');true");
    ASSERT_TRUE(pump([&] {
        return ui_result(state, "document.getElementById('p-home').textContent.includes('Wikipedia')") == "true";
    }));
    // The demonstration photo's thumbnail reached the page as a picture address; the page keeps
    // nothing that is not one.
    EXPECT_EQ(ui_result(state, "THUMBS.get('fixture-photo.png').startsWith('data:image/jpeg;base64,iVBORw0KGgo')"),
              "true");
    EXPECT_EQ(ui_result(state, "orva.thumb('x','javascript:alert(1)');THUMBS.has('x')"), "false");
    // The engine reads the picture by its bytes, so the demonstration PNG shows under the JPEG label.
    ui_result(state,
              "window.thumbWidth=0;(()=>{const i=new Image();i.onload=()=>{window.thumbWidth=i.naturalWidth};"
              "i.src=THUMBS.get('fixture-photo.png')})();true");
    EXPECT_TRUE(pump([&] { return ui_result(state, "window.thumbWidth") == "64"; }, 10s));

    // A bookmark saved from the toolbar's star is acknowledged by the phone.
    state.visit.url = "https://example.org/saved";
    state.visit.title = "Saved page";
    ui_result(state, "document.getElementById('b-star').click();true");
    ASSERT_TRUE(pump([&] { return state.visit.items.bookmarks.size() == 4 && state.visit.awaiting_ack.empty(); }));
    ASSERT_TRUE(pump([&] {
        return ui_result(state, "document.getElementById('p-home').textContent.includes('Saved page')") == "true";
    }));

    // The picture is taken while the loop runs, so the window can draw itself meanwhile.
    pump([] { return false; }, 500ms);
    std::atomic<bool> shot{false};
    fs::path picture;
    std::thread camera([&] {
        picture = save_screenshot(x->display(), "orva-sim-visit");
        shot = true;
    });
    pump([&] { return shot.load(); });
    camera.join();
    EXPECT_TRUE(fs::exists(picture));

    // The phone ends the session; the notice says so and the shell leaves the visit.
    ui_result(state, "orva.open('phone');true");
    ASSERT_TRUE(pump([&] { return shown(state, "sim-end"); }));
    ui_result(state, "document.getElementById('sim-end').click();true");
    const std::string ended = json_string("Simulated phone: session ended (disconnected on this phone).");
    bool notice_seen = false;
    ASSERT_TRUE(pump([&] {
        notice_seen = notice_seen ||
                      ui_result(state,
                                "[...document.querySelectorAll('#messages .msg .text')].some((m)=>m.textContent==" +
                                    ended + ")") == "true";
        return notice_seen && !state.has_session();
    })) << "notice seen "
        << notice_seen << ", session " << state.has_session();
    const std::string wiped = "Your phone ended this session. This computer was wiped.";
    EXPECT_EQ(state.notice, wiped);
    // The reloaded page shows the notice until the owner takes note of it.
    const std::string notice_text =
        "document.getElementById('notice').hidden?'':document.querySelector('#notice p').textContent";
    ASSERT_TRUE(pump([&] { return ui_result(state, notice_text) == json_string(wiped); }))
        << ui_result(state, notice_text);
    ui_result(state, "document.getElementById('notice-ok').click();true");
    ASSERT_TRUE(pump([&] { return !state.notice && ui_result(state, notice_text) == json_string(""); }));
    EXPECT_TRUE(state.visit.items.bookmarks.empty());

    // The change outlived the session: a new visit brings the saved bookmark back from the phone.
    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump([&] { return shown(state, "b-sim"); }));
    ui_result(state, "document.getElementById('b-sim').click();true");
    ASSERT_TRUE(pump([&] { return shown(state, "sim-once"); })) << link_text(state);
    ui_result(state, "document.getElementById('sim-once').click();true");
    ASSERT_TRUE(pump([&] { return state.visit.wallet_ready && state.visit.items.bookmarks.size() == 4; }))
        << link_text(state);
    EXPECT_TRUE(std::ranges::any_of(state.visit.items.bookmarks,
                                    [](const auto& b) { return b.title.view() == "Saved page"; }));

    // Closing the window during a visit asks first; leaving then closes the session with the
    // phone and the program ends.
    loop.close_requested();
    EXPECT_TRUE(loop.running());
    ASSERT_TRUE(pump([&] { return shown(state, "pocket-leave"); }));
    ui_result(state, "document.getElementById('pocket-leave').click();true");
    EXPECT_TRUE(pump([&] { return !loop.running(); })) << link_text(state);
}

}  // namespace
}  // namespace orva::desktop::test
