// ctest-labels: gui
// The settings panel on the real engine: each of the five looks chosen with its button changes the
// page's colours, and every text the page shows then stands out from its background as WCAG AA
// asks (4.5:1); Tab walks every control of the open panel; Escape in the page view gives the
// keyboard back to the toolbar; the panel's choices reach the shell.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "support/page_contrast.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsPanelGui : public SimWindowTest {
protected:
    SettingsPanelGui() : SimWindowTest("settings-panel") {}

    void picture(const std::string& name) {
        pump_until([] { return false; }, 300ms);
        std::atomic<bool> shot{false};
        fs::path path;
        std::thread camera([&] {
            path = save_screenshot(x->display(), "orva-settings-" + name);
            shot = true;
        });
        pump_until([&] { return shot.load(); }, 30s);
        camera.join();
        EXPECT_TRUE(fs::exists(path)) << name;
    }
    std::string text_of(AppState& state, const std::string& script) {
        auto result = ui_result(state, script);
        return result.size() >= 2 ? result.substr(1, result.size() - 2) : result;
    }
    void open_settings(AppState& state) {
        ui_result(state, "orva.open('home');true");
        ASSERT_TRUE(pump_until([&] { return shown(state, "b-settings"); }, 20s));
        click(state, "b-settings");
        ASSERT_TRUE(pump_until([&] { return shown(state, "set-look-orva"); }, 20s));
    }
};

TEST_F(SettingsPanelGui, EachLookChangesTheColoursAndKeepsEveryTextReadable) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ASSERT_NO_FATAL_FAILURE(open_settings(state));
    // A message and the attention line are drawn too, so their colours are checked with the rest.
    ui_result(state, "orva.toast('Bookmark saved to your Wallet.',{id:'bookmark.saved',values:[]});true");

    std::set<std::string> backgrounds;
    for (const std::string look : {"sand", "ember", "banded", "contrast", "orva"}) {
        SCOPED_TRACE(look);
        click(state, "set-look-" + look);
        ASSERT_TRUE(pump_until([&] { return state.visit.look == look; }, 10s));
        ASSERT_TRUE(pump_until([&] { return text_of(state, "document.documentElement.dataset.look") == look; }, 10s));
        EXPECT_EQ(ui_result(state, "document.getElementById('set-look-" + look + "').getAttribute('aria-pressed')"),
                  "\"true\"");
        backgrounds.insert(text_of(state, "getComputedStyle(document.getElementById('panels')).backgroundColor") + " " +
                           text_of(state, "getComputedStyle(document.getElementById('bar')).backgroundColor"));
        for (const std::string panel : {"settings", "home", "diag"}) {
            SCOPED_TRACE(panel);
            ui_result(state, "orva.open('" + panel + "');true");
            pump_until([] { return false; }, 200ms);
            auto worst = text_of(state, worst_contrast_script("#bar *, #messages *, #p-" + panel + " *"));
            ASSERT_NE(worst, "none");
            EXPECT_GE(std::stod(worst), 4.5) << worst;
            picture(look + "-" + panel);
        }
        ui_result(state, "orva.open('settings');true");
        ASSERT_TRUE(pump_until([&] { return shown(state, "set-look-orva"); }, 10s));
    }
    // Five looks, five sets of colours.
    EXPECT_EQ(backgrounds.size(), 5u);
}

TEST_F(SettingsPanelGui, TabWalksEveryControlOfTheOpenPanelAndEscapeInThePageGoesBackToTheBar) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ASSERT_NO_FATAL_FAILURE(open_settings(state));

    // Every control of the panel is met, in order, after the toolbar's.
    auto controls = text_of(
        state, "[...document.querySelectorAll('#p-settings button, #p-settings input')].map((e)=>e.id).join(' ')");
    ASSERT_FALSE(controls.empty());
    auto count = std::stoi(ui_result(state,
                                     "document.querySelectorAll('#p-settings button, #p-settings input').length"));
    ui_result(state, "document.getElementById('address').focus();true");
    std::string visited;
    for (int i = 0; i < count + 16; ++i) {
        run_program({"xdotool", "key", "Tab"});
        pump_until([] { return false; }, 60ms);
        visited += text_of(state, "document.activeElement.id") + " ";
    }
    std::size_t from = 0;
    for (std::size_t at = 0; at < controls.size();) {
        auto end = controls.find(' ', at);
        auto id = controls.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto found = visited.find(id + " ", from);
        EXPECT_NE(found, std::string::npos) << id << " never reached in: " << visited;
        if (found != std::string::npos) from = found;
        at = end == std::string::npos ? controls.size() : end + 1;
    }
    // The keyboard's place shows on every control it reaches.
    EXPECT_EQ(ui_result(state,
                        "document.getElementById('set-look-sand').focus();"
                        "getComputedStyle(document.activeElement).outlineStyle"),
              "\"solid\"");

    // A choice made with the keyboard reaches the shell.
    ui_result(state, "document.getElementById('set-size-150').focus();true");
    run_program({"xdotool", "key", "Return"});
    ASSERT_TRUE(pump_until(
        [&] { return state.visit.display_settings && state.visit.display_settings->text_size == 150; }, 10s));
    ui_result(state, "document.getElementById('set-lang-es').click();true");
    ASSERT_TRUE(pump_until([&] { return text_of(state, "document.documentElement.lang") == "es"; }, 10s));
    EXPECT_EQ(text_of(state, "document.querySelector('#p-settings h1').textContent"), "Ajustes");
    picture("es-150");

    // Escape in the page view gives the keyboard to the address box.
    ui_result(state, "closePanel();true");
    ASSERT_TRUE(pump_until([&] { return !state.views.overlay; }, 10s));
    run_program({"xdotool", "mousemove", "300", "400", "click", "1"});
    ASSERT_TRUE(pump_until([&] { return script_result(*state.views.page_view, "document.hasFocus()", 5s) == "true"; },
                           10s));
    run_program({"xdotool", "key", "Escape"});
    EXPECT_TRUE(pump_until(
        [&] { return ui_result(state, "document.hasFocus()&&document.activeElement.id==='address'") == "true"; }, 10s));

    // A page that cannot be opened says so in the language chosen.
    ui_result(state, "go('https://unreachable.example/');true");
    EXPECT_TRUE(pump_until(
        [&] {
            return script_result(*state.views.page_view,
                                 "document.documentElement.lang==='es'&&document.querySelector('h1').textContent",
                                 5s) == json_string("No se pudo abrir esta página");
        },
        30s))
        << script_result(*state.views.page_view, "document.documentElement.outerHTML", 5s).value_or("");
    picture("es-failed-page");
}

// With the Wallet open on the simulated phone, the panel's buttons change the Wallet: the idle
// limit, a sensitive site marked and unmarked; the notes panel asks for the notes while it is open.
TEST_F(SettingsPanelGui, WithTheWalletOpenThePanelsChoicesAreSavedAndTheNotesPanelComesAndGoes) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ui_result(state, "orva.open('connect');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 30s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s)) << link_text(state);
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);
    ASSERT_NO_FATAL_FAILURE(open_settings(state));

    click(state, "set-idle-30");
    ASSERT_TRUE(pump_until([&] { return state.visit.idle_minutes == 30; }, 10s));
    ASSERT_TRUE(pump_until(
        [&] {
            return ui_result(state, "document.getElementById('set-idle-30').getAttribute('aria-pressed')") ==
                   "\"true\"";
        },
        10s));

    // The site of the page shown is offered, marked, then listed with its own Remove button.
    state.visit.url = "https://www.bank.example/login";
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "sensitive-add"); }, 10s));
    click(state, "sensitive-add");
    ASSERT_TRUE(pump_until([&] { return is_sensitive_host(*state.privacy.sensitive_sites, "bank.example"); }, 10s));
    ASSERT_TRUE(pump_until(
        [&] {
            return ui_result(state,
                             "!document.getElementById('sensitive-add')&&"
                             "document.getElementById('sensitive-list').textContent.includes('bank.example')") ==
                   "true";
        },
        10s));
    EXPECT_EQ(text_of(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent"),
              "bank.example is now sensitive: from the next page on, your phone must confirm before it opens.");
    // Once the phone has the list, the site can be taken off it again.
    ASSERT_TRUE(pump_until([&] { return state.visit.items.id(WalletItem::Sensitive).has_value(); }, 20s));
    ui_result(state, "document.querySelector('#sensitive-list button').click();true");
    ASSERT_TRUE(pump_until([&] { return sensitive_hosts(*state.privacy.sensitive_sites).empty(); }, 10s));
    ASSERT_TRUE(pump_until([&] { return shown(state, "sensitive-add"); }, 10s));

    // The notes panel: the shell holds the notes only while it is open.
    ui_result(state, "orva.open('notes');true");
    ASSERT_TRUE(pump_until([&] { return state.visit.items.notes_shown; }, 10s));
    picture("notes");
    ui_result(state, "orva.open('settings');true");
    ASSERT_TRUE(pump_until([&] { return !state.visit.items.notes_shown && !state.visit.capture_blocked; }, 10s));

    // The relay hops typed into the panel become the route, saved in the Wallet; the switch turns
    // it off again.
    ASSERT_TRUE(pump_until([&] { return shown(state, "relay-save"); }, 10s));
    ui_result(state,
              "for (const [id, v] of [['hop-first','https://one.example'],['hop-firstToken','token-of-hop-one-1234'],"
              "['hop-second','https://two.example:8443'],['hop-secondToken','token-of-hop-two-5678']]) {"
              "const e=document.getElementById(id);e.value=v;e.dispatchEvent(new Event('input'));}true");
    click(state, "relay-save");
    ASSERT_TRUE(pump_until([&] { return state.visit.hop_settings && state.visit.hop_settings->on == 1; }, 10s));
    EXPECT_EQ(text_of(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent"),
              "Relay on: sites see the relay's address, not yours. Saved in your Wallet.");
    // What was typed is not kept in the page once sent.
    EXPECT_EQ(text_of(state, "document.getElementById('hop-firstToken').value"), "");
    ASSERT_TRUE(pump_until([&] { return shown(state, "relay-on"); }, 10s));
    ASSERT_TRUE(pump_until([&] { return state.visit.items.id(WalletItem::Relay).has_value(); }, 20s));
    click(state, "relay-on");
    ASSERT_TRUE(pump_until([&] { return state.visit.hop_settings->on == 0; }, 10s));
    picture("relay");
}

}  // namespace
}  // namespace orva::desktop::test
