// ctest-labels: gui
// Every panel of the ui page on the real engine, judged as a whole: each one reached in English
// and in Spanish with a screenshot kept among the test's artifacts, none wider or taller than its
// box in the smallest window, every control reached by Tab and Shift+Tab in order, Enter and Space
// acting and Escape closing, no English left where the page speaks Spanish, and the owner's and the
// sites' texts shown as text wherever they appear.
//
// The walk is one list of stops: a panel added to the page joins every check with one line there.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/script_json.hpp"
#include "app/state_push.hpp"
#include "phone/qr_code.hpp"
#include "ui_text/failure_texts.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// One stop of the walk: the panel the shell opens and what the state holds while it is shown.
/// `wallet` stops come once the simulated phone has opened the Wallet.
struct Stop {
    const char* name;
    const char* panel;
    bool wallet = false;
    std::function<void(AppState&)> enter = nullptr;
    std::function<void(AppState&)> leave = nullptr;
    /// Whether the panel has something to press in that state (no drive plugged in and no notes
    /// leave only text, and Escape closes them).
    bool has_controls = true;
};

const std::string kMarkup = "<img src=x onerror=\"window.owned=1\">";

std::vector<Stop> stops() {
    return {
        {"home", "home"},
        {"connect", "connect"},
        {"connect-code", "connect", false,
         [](AppState& s) {
             const std::string text = "ORVA1:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
             s.phone.connection_code = ShownConnectionCode{text, qr_svg_data_url(text).value_or(""), 0};
         },
         [](AppState& s) { s.phone.connection_code.reset(); }},
        {"privacy", "hood"},
        {"diagnostics-and-updates", "diag"},
        {"permission", "permission", false,
         [](AppState& s) {
             s.privacy.permission_prompt = PrivacyState::PermissionPrompt{"https://maps.example", 3, "location"};
         },
         [](AppState& s) { s.privacy.permission_prompt.reset(); }},
        {"certificate", "cert", false,
         [](AppState& s) {
             s.privacy.certificate_error = PrivacyState::CertificateError{"https://bad.example",
                                                                          "the certificate has expired"};
         },
         [](AppState& s) { s.privacy.certificate_error.reset(); }},
        {"phishing", "phish", false, [](AppState& s) { s.privacy.phish_host = "login-bank.example"; },
         [](AppState& s) { s.privacy.phish_host.reset(); }},
        {"portable-no-drive", "portable", false, nullptr, nullptr, false},
        {"home-bookmarks-history", "home", true},
        {"sign-ins", "logins", true},
        {"privacy-local-copy", "hood", true},
        {"phone", "phone", true},
        {"pocket", "pocket", true},
        {"idle", "home", true,
         [](AppState& s) { s.idle_seconds = [&s] { return std::uint64_t{s.visit.idle_minutes} * 60 - 30; }; },
         [](AppState& s) { s.idle_seconds = [] { return std::uint64_t{0}; }; }},
        {"guest-countdown", "home", true,
         [](AppState& s) { s.visit.guest_until = s.now() + std::chrono::seconds(250); },
         [](AppState& s) { s.visit.guest_until.reset(); }},
        {"settings", "settings", true},
        {"notes-none", "notes", true, nullptr, nullptr, false},
        {"briefcase", "briefcase", true},
        {"diagnostics-in-visit", "diag", true},
    };
}

/// The part of the page a stop shows: the panel, or the phone's screen beside the page while it is
/// there (the phone's panel is then not opened over the page).
std::string part_of(const std::string& panel) {
    return "(" + json_string(panel) +
           "==='phone'&&!document.getElementById('phone-side').hidden?document.getElementById('phone-side'):"
           "document.getElementById('p-'+" +
           json_string(panel) + "))";
}
/// The controls of that part the keyboard can reach, in the page's order.
std::string controls(const std::string& panel) {
    return "[..." + part_of(panel) +
           ".querySelectorAll(FOCUSABLE)].filter((e)=>!e.disabled&&e.tabIndex>=0&&e.getClientRects().length>0)";
}

/// Every text of the page's catalogue shown in English inside these parts of the page while it
/// speaks Spanish (texts and the title, placeholder, name and alt of elements), joined by " | ".
const std::string kEnglishLeft = R"js((parts)=>{
  const english=Object.keys(EN).filter((id)=>ES[id]!==EN[id]).map((id)=>new RegExp('^'+
    String(EN[id]).split('{}').map((p)=>p.replace(/[.*+?^$()|[\]\\{}]/g,'\\$&')).join('.*')+'$','s'));
  const found=[];
  for(const part of parts){
    if(!part)continue;
    const walker=document.createTreeWalker(part,NodeFilter.SHOW_TEXT|NodeFilter.SHOW_ELEMENT);
    for(let n=walker.currentNode;n;n=walker.nextNode()){
      const texts=n.nodeType===3?[n.textContent]:['title','placeholder','aria-label','alt'].map((a)=>n.getAttribute(a));
      for(const v of texts){const text=(v||'').trim();if(text&&english.some((r)=>r.test(text)))found.push(text);}
    }
  }
  return found.join(' | ');
})js";

/// What is wider than its box: every element of the bar, the messages, the open panel and the
/// phone's screen that scrolls sideways or reaches past the edge of its part of the window. Texts
/// cut with an ellipsis on purpose (with their whole text in a tooltip) do not count.
const std::string kTooWide = R"js((()=>{
  const over=[];
  const panels=document.getElementById('panels').getBoundingClientRect();
  const name=(e)=>e.id||String(e.className&&e.className.baseVal!==undefined?e.className.baseVal:e.className)||e.tagName;
  const boxes=[...document.querySelectorAll('#bar,#bar *,#messages,#messages *,#panels,#panels .panel.open,#panels .panel.open *,#phone-side,#phone-side *')];
  for(const box of boxes){
    if(!box.getClientRects().length)continue;
    const style=getComputedStyle(box);
    if(style.textOverflow==='ellipsis')continue;
    if(box.clientWidth>0&&box.scrollWidth>box.clientWidth+1)over.push(name(box)+' '+box.scrollWidth+'>'+box.clientWidth);
    const r=box.getBoundingClientRect();
    const right=box.closest('#panels')?panels.right:innerWidth;
    if(r.width>0&&(r.right>right+0.5||r.left<-0.5))over.push(name(box)+' at '+Math.round(r.left)+'..'+Math.round(r.right)+' of '+Math.round(right));
  }
  return over.join(' ');
})())js";

class PanelWalk : public SimWindowTest {
protected:
    PanelWalk() : SimWindowTest("panel-walk") {}

    void speak(AppState& state, bool spanish) {
        state.visit.display_settings = DisplaySettings{100, static_cast<std::uint8_t>(spanish ? 1 : 0)};
        push_state(state);
        ASSERT_TRUE(pump_until(
            [&] { return ui_result(state, "document.documentElement.lang") == (spanish ? "\"es\"" : "\"en\""); }, 10s));
    }

    /// Gives the ui view the keyboard, as a click on it does, unless it has it already.
    void take_keyboard(AppState& state) {
        if (ui_result(state, "document.hasFocus()") == "true") return;
        auto at = ui_result(state,
                            "(()=>{const r=document.getElementById('bar').getBoundingClientRect();"
                            "return Math.round(r.right-4)+' '+Math.round(r.top+4)})()");
        auto text = at.substr(1, at.size() - 2);
        auto space = text.find(' ');
        run_program({"xdotool", "mousemove", text.substr(0, space), text.substr(space + 1), "click", "1"});
        EXPECT_TRUE(pump_until([&] { return ui_result(state, "document.hasFocus()") == "true"; }, 5s));
    }

    /// Opens the stop's panel as the shell does and runs until it is drawn.
    void open(AppState& state, const Stop& stop) {
        push_state(state);
        ui_open(state, stop.panel);
        ASSERT_TRUE(pump_until(
            [&] {
                return ui_result(state, part_of(stop.panel) +
                                            ".childElementCount>0&&(openPanel===" + json_string(stop.panel) + "||" +
                                            json_string(stop.panel) + "==='phone')") == "true";
            },
            10s))
            << stop.name;
    }

    /// Walks the anonymous stops, starts a visit with the simulated phone from the keyboard (Enter
    /// on its button, Space on the phone's answer), then walks the Wallet's stops; `at` runs at
    /// each stop in each language.
    void walk(const std::function<void(AppState&, const Stop&, bool spanish)>& at) {
        auto& state = *shell;
        take_keyboard(state);
        auto visit_each = [&](bool wallet) {
            for (const auto& stop : stops()) {
                if (stop.wallet != wallet) continue;
                SCOPED_TRACE(stop.name);
                if (stop.enter) stop.enter(state);
                for (bool spanish : {false, true}) {
                    ASSERT_NO_FATAL_FAILURE(speak(state, spanish));
                    ASSERT_NO_FATAL_FAILURE(open(state, stop));
                    at(state, stop, spanish);
                }
                if (stop.leave) stop.leave(state);
                push_state(state);
            }
        };
        visit_each(false);
        if (HasFatalFailure()) return;

        ui_open(state, "connect");
        ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 30s));
        ui_result(state, "document.getElementById('b-sim').focus();true");
        run_program({"xdotool", "key", "Return"});
        ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once") && shown(state, "sas"); }, 60s))
            << link_text(state);
        Stop approval{"approval", "phone"};
        for (bool spanish : {false, true}) {
            SCOPED_TRACE("approval");
            ASSERT_NO_FATAL_FAILURE(speak(state, spanish));
            at(state, approval, spanish);
        }
        ui_result(state, "document.getElementById('sim-once').focus();true");
        run_program({"xdotool", "key", "space"});
        ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);

        // The owner's data the Wallet stops show.
        state.visit.items.bookmarks.push_back({core::SecretString("Orva notes"),
                                               core::SecretString("https://notes.example/")});
        state.visit.items.history.on = true;
        state.visit.items.history.visits.push_back({core::SecretString("https://news.example/today"),
                                                    core::SecretString("Today's news"), 1});
        state.visit.items.logins.push_back({core::SecretString("https://mail.example"), core::SecretString("ana"),
                                            core::SecretString("secret"), core::SecretString(""), 1});
        visit_each(true);
    }

    /// A screenshot of the screen as it is now, taken while the loop keeps drawing.
    fs::path picture(const std::string& name) {
        pump_until([] { return false; }, 300ms);
        std::atomic<bool> shot{false};
        fs::path path;
        std::thread camera([&] {
            path = save_screenshot(x->display(), name);
            shot = true;
        });
        pump_until([&] { return shot.load(); }, 30s);
        camera.join();
        return path;
    }

    /// Presses these keys in turn and gives the index among the stop's controls of each control
    /// the focus reached, as "1 2 3".
    /// A push of the state that draws the panel again keeps the focus where it was: that counts once.
    std::string focus_trail(AppState& state, const std::string& panel, const std::string& key, int presses) {
        ui_result(state,
                  // A redraw of the panel (a state push) gives the focus back to the control that had
                  // it: that is not a step of the keys, so the trail starts once focus has moved.
                  "window.trail=[];window.trailStart=" + controls(panel) +
                      ".indexOf(document.activeElement);"
                      "window.onTrail=(e)=>{const i=" +
                      controls(panel) +
                      ".indexOf(e.target);const at=i<0?(e.target.id||e.target.tagName):i;"
                      "if(trail.length===0&&at===trailStart)return;if(trail[trail.length-1]!==at)"
                      "trail.push(at)};"
                      "document.addEventListener('focusin',onTrail);true");
        if (presses <= 0) return "";
        std::vector<std::string> argv{"xdotool", "key", "--delay", "15"};
        for (int i = 0; i < presses; ++i) argv.push_back(key);
        run_program(argv);
        // The page takes the keys in while the loop runs again.
        pump_until([&] { return ui_result(state, "trail.length>=" + std::to_string(presses)) == "true"; }, 30s);
        pump_until([] { return false; }, 100ms);
        auto trail = ui_result(state, "document.removeEventListener('focusin',onTrail);trail.join(' ')");
        return trail.size() >= 2 ? trail.substr(1, trail.size() - 2) : trail;
    }
};

std::string count_up(int from, int to) {
    std::string out;
    for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i)
        out += (out.empty() ? "" : " ") + std::to_string(i);
    return out;
}

TEST_F(PanelWalk, EveryPanelInBothLanguagesIsPicturedReachedByTheKeyboardAndReadsInSpanish) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    // The check itself: a text of the catalogue left in English is caught, with its values.
    EXPECT_EQ(ui_result(state, "(" + kEnglishLeft + ")([el('p',{text:t('badge.guest',7)})])"),
              json_string("Guest: 7 min left"));
    fs::path folder;
    walk([&](AppState& s, const Stop& stop, bool spanish) {
        auto path = picture(std::string("panel-") + stop.name + (spanish ? "-es" : "-en"));
        EXPECT_TRUE(fs::exists(path)) << path;
        folder = path.parent_path();

        // Tab goes through every control in the page's order, Shift+Tab back the same way.
        // (Diagnostics has nothing to press: its box scrolls.)
        int count = std::stoi(ui_result(s, controls(stop.panel) + ".length"));
        if (std::string(stop.panel) != "diag" && stop.has_controls) {
            EXPECT_GT(count, 0) << stop.name;
        }
        if (count >= 2) {
            ui_result(s, controls(stop.panel) + "[0].focus();true");
            EXPECT_EQ(focus_trail(s, stop.panel, "Tab", count - 1), count_up(1, count - 1)) << stop.name;
            EXPECT_EQ(focus_trail(s, stop.panel, "shift+Tab", count - 1), count_up(count - 2, 0)) << stop.name;
        }

        // Where the page speaks Spanish, no text of the page's catalogue shows in English, nor the
        // state of the page's profile that the shell writes.
        if (spanish && std::string(stop.panel) == "permission") {
            EXPECT_EQ(ui_result(s, "document.querySelector('#p-permission .lead').textContent"),
                      json_string("https://maps.example pidió usar tu ubicación. Orva lo rechazó. ¿Lo permites a ese "
                                  "sitio durante una hora?"));
        }
        if (spanish && std::string(stop.panel) == "diag") {
            EXPECT_EQ(ui_result(s, "document.getElementById('p-diag').textContent.includes('limpio; 0 carpeta(s)')"),
                      "true");
        }
        if (spanish) {
            EXPECT_EQ(ui_result(s, "(" + kEnglishLeft +
                                       ")([document.getElementById('bar'),document.getElementById('notice')," +
                                       part_of(stop.panel) + "])"),
                      "\"\"")
                << stop.name;
        }
    });
    if (HasFatalFailure()) return;
    std::cout << "Screenshots of every panel: " << folder.string() << "/panel-*.png\n";

    // A message reads in the page's language of the moment, not in the one it came in.
    ui_result(state, "orva.toast('Bookmark saved to your Wallet.',{id:'bookmark.saved',values:[]});true");
    const std::string last_message = "[...document.querySelectorAll('#messages .msg .text')].pop().textContent";
    speak(state, true);
    EXPECT_EQ(ui_result(state, last_message), json_string("Marcador guardado en tu Cartera."));
    speak(state, false);
    EXPECT_EQ(ui_result(state, last_message), json_string("Bookmark saved to your Wallet."));
    // The duration in "All set" reads as Spanish writes it.
    for (auto [value, spanish] : {std::pair{"under 0.1 s", "menos de 0,1 s"}, std::pair{"1.5 s", "1,5 s"}}) {
        ui_result(state, "orva.toast('All set.',{id:'visit.wallet_ready',values:[" + json_string(value) + "]});true");
        speak(state, true);
        EXPECT_EQ(ui_result(state, last_message),
                  json_string(std::string("Todo listo. Tu Cartera está abierta (inicios de sesión listos en ") +
                              spanish + ")."));
        speak(state, false);
    }
    // A core failure inside a sentence of the shell reads in Spanish too, its refusal by its id.
    ui_toast(state,
             ShownText(UiText::connecting_failed, {failure_value(core::CoreError::rejected("the relay is busy"))}));
    speak(state, true);
    EXPECT_EQ(ui_result(state, last_message), json_string("No se pudo conectar: rechazado: el relé está ocupado"));
    speak(state, false);
    EXPECT_EQ(ui_result(state, last_message), json_string("Could not connect: rejected: the relay is busy"));
    // So does a failure line of the Diagnostics; a line in the system's own words stays as it is.
    note_core_error(state, core::CoreError::rejected("journal entry too large"));
    note_error(state, "Permission denied");
    ui_open(state, "diag");
    speak(state, true);
    const std::string failure_lines =
        "[...document.querySelectorAll('#p-diag .errors li')].slice(-2).map((li)=>li.textContent).join('|')";
    EXPECT_TRUE(pump_until(
        [&] {
            return ui_result(state, failure_lines) ==
                   json_string("Rechazado: entrada del diario demasiado grande.|Permission denied.");
        },
        5s))
        << ui_result(state, failure_lines);
    speak(state, false);
    EXPECT_EQ(ui_result(state, failure_lines), json_string("Rejected: journal entry too large.|Permission denied."));

    // Escape closes the open panel; with no page behind it, Home is what is left. On the leaving
    // panel it is "stay": the visit's end no longer ends the program.
    for (const char* name : {"diag", "logins", "hood", "cert", "pocket"}) {
        SCOPED_TRACE(name);
        state.exit_after_close = true;
        ui_open(state, name);
        ASSERT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == json_string(name); }, 10s));
        ui_result(state, "(" + controls(name) + "[0]||document.body).focus();true");
        run_program({"xdotool", "key", "Escape"});
        EXPECT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == "\"home\""; }, 5s));
        if (std::string(name) == "pocket") {
            EXPECT_TRUE(pump_until([&] { return !state.exit_after_close; }, 5s));
        }
    }
    state.exit_after_close = false;
}

TEST_F(PanelWalk, NoPanelOverflowsTheSmallestWindow) {
    open_shell();
    if (HasFatalFailure()) return;
    auto window = wait_for_window("^Orva$", 10s);
    ASSERT_FALSE(window.empty());
    run_program({"xdotool", "windowsize", window, "720", "480"});
    ASSERT_TRUE(pump_until([&] { return ui_result(*shell, "innerWidth+'x'+innerHeight") == "\"720x480\""; }, 10s));
    // The check itself: a box wider than the panel is caught.
    ui_open(*shell, "home");
    ASSERT_TRUE(pump_until([&] { return ui_result(*shell, "openPanel") == "\"home\""; }, 10s));
    ui_result(*shell, "document.getElementById('p-home').append(el('p',{id:'too-wide',style:'width:900px'}));true");
    EXPECT_NE(ui_result(*shell, kTooWide), "\"\"");
    ui_result(*shell, "document.getElementById('too-wide').remove();true");

    walk([&](AppState& s, const Stop& stop, bool spanish) {
        // Nothing is wider than its box, the bar holds its controls, and the panels' box ends at
        // the window's edges (it scrolls down; it never scrolls sideways).
        auto wide = ui_result(s, kTooWide);
        EXPECT_EQ(wide, "\"\"") << stop.name << (spanish ? " (es)" : " (en)");
        EXPECT_EQ(ui_result(s,
                            "(()=>{const r=document.getElementById('panels').getBoundingClientRect();"
                            "return r.bottom<=innerHeight+0.5&&r.height>=120})()"),
                  "true")
            << stop.name << (spanish ? " (es)" : " (en)");
        if (std::string(stop.name) == "home-bookmarks-history" || std::string(stop.name) == "approval")
            picture(std::string("small-window-") + stop.name + (spanish ? "-es" : "-en"));
    });
}

TEST_F(PanelWalk, SitesAndOwnersTextsShowAsTextInEveryPanelThatShowsThem) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ui_open(state, "connect");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 30s));
    click(state, "b-sim");
    ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s)) << link_text(state);
    click(state, "sim-once");
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);

    state.visit.title = kMarkup;
    state.visit.items.bookmarks.push_back({core::SecretString(kMarkup), core::SecretString("https://a.example/")});
    state.visit.items.history.on = true;
    state.visit.items.history.visits.push_back({core::SecretString("https://b.example/"), core::SecretString(kMarkup),
                                                1});
    state.visit.items.logins.push_back({core::SecretString(kMarkup), core::SecretString(kMarkup),
                                        core::SecretString("pw"), core::SecretString(""), 1});
    state.privacy.permission_prompt = PrivacyState::PermissionPrompt{kMarkup, 1, "location"};
    state.privacy.certificate_error = PrivacyState::CertificateError{kMarkup, kMarkup};
    state.privacy.phish_host = kMarkup;
    push_state(state);
    ui_result(state, "orva.toast(" + json_string(kMarkup) + ",null);true");

    // Each panel that shows them: the text is there as it was written, and no element came of it.
    for (const char* name : {"home", "logins", "permission", "cert", "phish"}) {
        SCOPED_TRACE(name);
        ui_open(state, name);
        ASSERT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == json_string(name); }, 10s));
        pump_until([] { return false; }, 200ms);
        EXPECT_EQ(ui_result(state, "document.getElementById('p-'+openPanel).textContent.includes(" +
                                       json_string(kMarkup) + ")"),
                  "true");
        EXPECT_EQ(ui_result(state, "document.querySelectorAll('img:not(#code-qr)').length+' '+!!window.owned"),
                  "\"0 false\"");
    }
    EXPECT_EQ(ui_result(state, "document.getElementById('pagetitle').textContent===" + json_string(kMarkup)), "true");
    EXPECT_EQ(ui_result(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent===" +
                                   json_string(kMarkup)),
              "true");
}

}  // namespace
}  // namespace orva::desktop::test
