// ctest-labels: gui
// The main road on the real engine, as the owner meets it: the simulated phone's screen stays
// beside the page and its buttons take real clicks, messages show in full, the toolbar's controls
// keep their places whatever the status says, Tab reaches every control, and the road reads in
// Spanish too. A screenshot of each step is kept with the test's artifacts.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OwnerRoadGui : public SimWindowTest {
protected:
    OwnerRoadGui() : SimWindowTest("owner-road") {}

    /// A screenshot of the window as it is now, taken while the loop keeps drawing.
    void picture(const std::string& name) {
        pump_until([] { return false; }, 400ms);
        std::atomic<bool> shot{false};
        fs::path path;
        std::thread camera([&] {
            path = save_screenshot(x->display(), "orva-road-" + name);
            shot = true;
        });
        pump_until([&] { return shot.load(); }, 30s);
        camera.join();
        EXPECT_TRUE(fs::exists(path)) << name;
    }
    /// Where the toolbar's controls are, as one text.
    std::string bar_places(AppState& state) {
        return ui_result(state,
                         "[...document.querySelectorAll('#bar > *')].map((e)=>{const r=e.getBoundingClientRect();"
                         "return e.id+':'+Math.round(r.left)+','+Math.round(r.width)}).join(' ')");
    }
    /// Clicks the ui page's element with this id where it is drawn on the screen.
    void click_on_screen(AppState& state, const std::string& id) {
        auto at = ui_result(state, "(()=>{const r=document.getElementById(" + json_string(id) +
                                       ").getBoundingClientRect();return Math.round(r.left+r.width/2)+' '+"
                                       "Math.round(r.top+r.height/2)})()");
        auto text = at.substr(1, at.size() - 2);
        auto space = text.find(' ');
        run_program({"xdotool", "mousemove", text.substr(0, space), text.substr(space + 1), "click", "1"});
    }
    void speak_spanish(AppState& state, bool on) {
        state.visit.display_settings = DisplaySettings{100, static_cast<std::uint8_t>(on ? 1 : 0)};
        push_state(state);
        pump_until([&] { return ui_result(state, "document.documentElement.lang") == (on ? "\"es\"" : "\"en\""); },
                   10s);
    }
};

TEST_F(OwnerRoadGui, TheWholeRoadWithThePhoneBesideThePage) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;

    picture("1-start-en");
    auto places = bar_places(state);

    // Diagnostics read as sentences, with the encrypted DNS figures.
    ui_result(state, "orva.open('diag');true");
    EXPECT_TRUE(pump_until(
        [&] {
            return ui_result(state,
                             "document.getElementById('p-diag').textContent.includes('Encrypted DNS lookups')") ==
                   "true";
        },
        10s));
    EXPECT_EQ(ui_result(state, "sentence('could not read cookies (-1)')"), json_string("Could not read cookies (-1)."));

    // The owner tries the simulated phone from the connect panel.
    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 30s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once") && shown(state, "sas"); }, 60s)) << link_text(state);

    // The phone's code shows beside the computer's, both on screen at once.
    EXPECT_EQ(ui_result(state, "document.getElementById('sim-code').textContent"),
              ui_result(state, "document.getElementById('sas').textContent"));
    EXPECT_EQ(ui_result(state, "document.getElementById('phone-side').getBoundingClientRect().width"), "360");
    EXPECT_EQ(ui_result(state, "document.getElementById('p-connect').getBoundingClientRect().right<=innerWidth-360"),
              "true");
    picture("2-compare-codes-en");

    // However the status changes, the toolbar's controls stay where they were.
    EXPECT_EQ(bar_places(state), places);
    ui_result(state, "S.visit={guestLeft:1500,waiting:12,sealed:3,eggs:3};S.link='lost';drawBar();true");
    EXPECT_EQ(bar_places(state), places);

    // Long messages show in full, several at once, none cut off or over another.
    const std::string long_text =
        "The link to your phone dropped. Keep browsing; new changes are sealed as eggs. "
        "This message is long enough to need more than one line in the message area.";
    ui_result(state, "orva.toast(" + json_string(long_text) +
                         ",{id:'visit.link_dropped',values:[]});"
                         "orva.toast('Bookmark saved to your Wallet.',{id:'bookmark.saved',values:[]});true");
    EXPECT_EQ(ui_result(state, "document.querySelectorAll('#messages .msg').length"), "2");
    EXPECT_EQ(ui_result(state,
                        "[...document.querySelectorAll('#messages .msg .text')].every((e)=>e.scrollWidth<=e.clientWidth"
                        "&&e.getBoundingClientRect().right<=innerWidth-360&&e.getBoundingClientRect().height>0)"),
              "true");
    EXPECT_EQ(ui_result(state, "document.querySelector('#messages .msg .text').textContent"), json_string(long_text));
    // The page view moves down under them.
    ASSERT_TRUE(pump_until([&] { return state.views.messages_height > 0; }, 10s));
    picture("3-messages-en");
    EXPECT_EQ(bar_places(state), places);
    ui_result(state, "forgetToast();true");
    ASSERT_TRUE(pump_until([&] { return state.views.messages_height == 0; }, 10s));
    push_state(state);

    // Tab goes through every control of the toolbar, in order, from the address box.
    ui_result(state, "orva.close();document.getElementById('address').focus();true");
    std::string visited;
    for (int i = 0; i < 8; ++i) {
        run_program({"xdotool", "key", "Tab"});
        pump_until([] { return false; }, 100ms);
        visited += ui_result(state, "document.activeElement.id") + " ";
    }
    for (const char* id : {"b-star", "b-keys", "link", "shield", "b-diag"})
        EXPECT_NE(visited.find(std::string("\"") + id + "\""), std::string::npos) << id << " in " << visited;

    // Approving on the phone's screen opens the Wallet at Home; the phone's buttons stay in reach.
    click_on_screen(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);
    ASSERT_TRUE(pump_until(
        [&] { return ui_result(state, "document.getElementById('p-home').classList.contains('open')") == "true"; },
        10s));
    EXPECT_EQ(ui_result(state, "!!document.getElementById('sim-end')&&!document.getElementById('phone-side').hidden"),
              "true");
    picture("4-home-en");
    // Every control of Home (the Wallet's bookmarks too) and of the phone's screen takes the
    // keyboard's focus.
    ASSERT_TRUE(pump_until(
        [&] { return ui_result(state, "document.querySelectorAll('#p-home .site .name.open').length>0") == "true"; },
        10s));
    EXPECT_EQ(ui_result(state,
                        "[...document.querySelectorAll('#p-home button,#p-home input,#phone-side button')]"
                        ".filter((e)=>{e.focus();return document.activeElement!==e}).map((e)=>e.outerHTML)"
                        ".join(' ')"),
              "\"\"");
    // A push of the state while the keyboard is on a control of Home leaves it there.
    ui_result(state, "document.querySelector('#p-home .site .name.open').focus();true");
    push_state(state);
    EXPECT_TRUE(pump_until(
        [&] { return ui_result(state, "document.activeElement.classList.contains('open')") == "true"; }, 5s));

    // In Spanish the badge, the phone's screen and the messages read in Spanish.
    speak_spanish(state, true);
    ASSERT_TRUE(pump_until(
        [&] { return ui_result(state, "document.getElementById('link-state').textContent") == "\"Cartera abierta\""; },
        10s))
        << ui_result(state, "document.getElementById('link-state').textContent");
    EXPECT_EQ(ui_result(state, "document.querySelector('#phone-side h1').textContent"), "\"Teléfono simulado\"");
    picture("5-home-es");

    // The page view is shown beside the phone's screen, and a real click there still reaches it.
    ui_result(state, "closePanel();true");
    ASSERT_TRUE(pump_until([&] { return !state.views.overlay; }, 10s));
    picture("6-page-beside-phone-es");

    // With the page focused, the zoom keys still reach the toolbar, Shift or not.
    run_program({"xdotool", "mousemove", "300", "400", "click", "1"});
    ASSERT_TRUE(pump_until([&] { return script_result(*state.views.page_view, "document.hasFocus()", 5s) == "true"; },
                           10s));
    run_program({"xdotool", "key", "ctrl+plus"});
    EXPECT_TRUE(pump_until(
        [&] { return state.visit.display_settings && state.visit.display_settings->text_size == 125; }, 10s));
    run_program({"xdotool", "mousemove", "300", "400", "click", "1"});
    ASSERT_TRUE(pump_until([&] { return script_result(*state.views.page_view, "document.hasFocus()", 5s) == "true"; },
                           10s));
    run_program({"xdotool", "key", "ctrl+0"});
    EXPECT_TRUE(pump_until(
        [&] { return state.visit.display_settings && state.visit.display_settings->text_size == 100; }, 10s));
    // The end of the visit loads the UI page afresh: the notice is read from the new page once its
    // state is in, never from the old one on its way out.
    ui_result(state, "window.beforeTheEnd=true;true");
    click_on_screen(state, "sim-end");
    ASSERT_TRUE(pump_until([&] { return !state.has_session(); }, 60s)) << link_text(state);
    ASSERT_TRUE(pump_until(
        [&] {
            return ui_result(state,
                             "!window.beforeTheEnd && S !== null && !document.getElementById('notice').hidden") ==
                   "true";
        },
        30s));
    // The visit's settings went with the reset; the notice reads in Spanish when the page does.
    EXPECT_EQ(ui_result(state,
                        "spanish=true;drawNotice();var s=document.querySelector('#notice p').textContent;"
                        "spanish=false;drawNotice();s"),
              json_string("Tu teléfono terminó esta sesión. Este ordenador se ha borrado."));
    ui_result(state, "spanish=true;drawNotice();true");
    picture("7-ended-es");
}

// The first steps in Spanish: the connect panel, the phone's question beside it, the badge and a
// message, each read in Spanish and pictured.
TEST_F(OwnerRoadGui, TheFirstStepsReadInSpanish) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    speak_spanish(state, true);
    picture("es-1-start");

    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 30s));
    EXPECT_EQ(ui_result(state, "document.getElementById('b-sim').textContent"),
              json_string("Probar el teléfono simulado"));
    picture("es-2-connect");
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once") && shown(state, "sas"); }, 60s)) << link_text(state);
    EXPECT_EQ(ui_result(state, "document.querySelector('#p-connect h1').textContent"), json_string("Abre tu Cartera"));
    EXPECT_EQ(ui_result(state, "document.querySelector('#phone-side .lead').textContent"),
              json_string("Un ordenador quiere abrir tu Cartera."));
    EXPECT_EQ(ui_result(state, "document.getElementById('link-state').textContent"),
              json_string("Aprueba en tu teléfono"));
    ui_result(state, "orva.toast('Bookmark saved to your Wallet.',{id:'bookmark.saved',values:[]});true");
    EXPECT_EQ(ui_result(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent"),
              json_string("Marcador guardado en tu Cartera."));
    picture("es-3-compare-codes");

    // Approved on the phone's screen, the Wallet opens at Home.
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);
    ASSERT_TRUE(pump_until(
        [&] { return ui_result(state, "document.getElementById('p-home').classList.contains('open')") == "true"; },
        10s));
    picture("es-4-home");
}

}  // namespace
}  // namespace orva::desktop::test
