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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/script_json.hpp"
#include "app/state_push.hpp"
#include "base/base64.hpp"
#include "commands/share_commands.hpp"
#include "phone/qr_code.hpp"
#include "share/transfer_session.hpp"
#include "support/main_context.hpp"
#include "support/page_contrast.hpp"
#include "ui_text/failure_texts.hpp"
#include "support/sim_window.hpp"
#include "support/temp_dir.hpp"
#include "visit/sharing_driver.hpp"
#include "wallet/hostcache.hpp"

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

/// An installed copy running 1.2.0, with 1.3.0 installed beside it and ready and 1.1.0 kept to
/// go back to: the updates panel shows every button.
fs::path installed_copy() { return fs::temp_directory_path() / ("orva-walk-install-" + std::to_string(getpid())); }
void show_installed_copy(AppState& s) {
    auto root = installed_copy();
    for (const char* version : {"1.1.0", "1.2.0", "1.3.0"}) {
        fs::create_directories(root / "versions" / version);
        std::ofstream(root / "versions" / version / "orva") << "#!/bin/sh\n";
    }
    std::ofstream(root / "current.txt") << "1.3.0";
    std::ofstream(root / "previous.txt") << "1.1.0";
    core::InstallLayout layout{root, "1.2.0", root / "versions" / "1.2.0", core::LayoutKind::Installer};
    s.install_layout = [layout] { return std::optional<core::InstallLayout>(layout); };
    s.update_ready = "1.3.0";
    s.update_note = ShownText(UiText::update_installed, {"1.3.0", "checked just now"});
}
void forget_installed_copy(AppState& s) {
    s.install_layout = [] { return std::optional<core::InstallLayout>(); };
    s.update_ready.reset();
    s.update_note = ShownText(UiText::update_off);
    fs::remove_all(installed_copy());
}

/// Whether this holds in the ui page.
bool page_holds(AppState& s, const std::string& test) {
    return script_result(*s.views.ui_view, "!!(" + test + ")", std::chrono::seconds(10)) == "true";
}
/// Runs a script in the ui page, as the owner's clicks and typing there would, then runs the loop
/// until `done` holds.
void act(AppState& s, const std::string& script, const std::function<bool()>& done) {
    ui_eval(s, script);
    EXPECT_TRUE(pump_until(done, std::chrono::seconds(60))) << script;
}

/// Opens a Briefcase file's preview as a click on its name does.
void preview(AppState& s, const std::string& name, const std::string& shown) {
    act(s, "send('brief-open',String(S.briefcase.files.find((f)=>f.n===" + json_string(name) + ").i))",
        [&] { return page_holds(s, "document.querySelector(" + json_string(shown) + ")"); });
}
void close_preview(AppState& s) {
    act(s, "document.getElementById('brief-close').click()",
        [&] { return !page_holds(s, "document.getElementById('brief-close')"); });
}

/// The sharing stops' other device on this computer's loopback, and the Downloads folder
/// protected files go to. The stops of one walk share it, one activity leading to the next.
struct OtherDevice {
    std::shared_ptr<core::TransferSession> transfer;
    orva::test::TempDir downloads;

    ~OtherDevice() {
        if (transfer) core::cancel_transfer(*transfer);
    }
};
core::TransferOptions on_loopback() {
    core::TransferOptions options;
    options.allow_loopback = true;
    return options;
}
bool comparing(const std::shared_ptr<core::TransferSession>& transfer) {
    return transfer && core::transfer_phase(*transfer) == core::TransferPhase::Comparing;
}
/// Chooses a way to share the demonstration readme in the dialog, as the owner does after the
/// Briefcase's Share button.
void share_readme(AppState& s, const OtherDevice& other, const std::string& way, const std::function<bool()>& done) {
    s.sharing.local_address = [] { return std::optional(core::IpAddress::v4(127, 0, 0, 1)); };
    s.sharing.options.allow_loopback = true;
    s.sharing.downloads = [folder = other.downloads.path()] { return std::optional(folder); };
    act(s, "orva.shareOpen({n:'readme.txt'});document.getElementById('share-" + way + "').click()", done);
}
/// Types a code into the dialog's field and presses its button.
void type_code(AppState& s, const std::string& code, const std::string& button, const std::function<bool()>& done) {
    act(s,
        "{const f=document.getElementById('share-code');f.value=" + json_string(code) +
            ";f.dispatchEvent(new Event('input'));document.getElementById(" + json_string(button) + ").click()}",
        done);
}
/// The receiving dialog with a code offered by the other device typed in, up to the question
/// whether both show the same code, once the other device's owner has said they do (its offer
/// then names the file).
void receive_offer(AppState& s, OtherDevice& other, const std::string& name) {
    s.sharing.options.allow_loopback = true;
    auto offer = core::offer_file("127.0.0.1", name, core::as_bytes(std::string(5'000, 'q')), on_loopback());
    ASSERT_TRUE(offer);
    if (other.transfer) core::cancel_transfer(*other.transfer);
    other.transfer = offer->first;
    act(s, "orva.shareReceive()", [&] { return page_holds(s, "document.getElementById('share-code')"); });
    type_code(s, offer->second, "share-use", [&] { return comparing(other.transfer); });
    core::answer_transfer(*other.transfer, true);
    EXPECT_TRUE(pump_until(
        [&] {
            return page_holds(s,
                              "document.getElementById('share-yes')&&document.getElementById('share-dialog')"
                              ".textContent.includes(" +
                                  json_string(name + " (") + ")");
        },
        std::chrono::seconds(60)));
}
bool shown_in_page(AppState& s, const char* id) {
    return page_holds(s, std::string("document.getElementById('") + id + "')");
}
/// Escape, as the owner presses it over the dialog: it closes, and a running activity ends.
void escape_share(AppState& s) {
    run_program({"xdotool", "key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return s.sharing.kind == ShareKind::None && !shown_in_page(s, "share-dialog"); },
                           std::chrono::seconds(30)));
}

/// A removable stick mounted in a folder of its own, as the drive lister reads the system; the
/// lister goes back to the system's own files when it is pulled out.
struct Stick {
    orva::test::TempDir root;

    void plug_in(AppState& s) {
        auto disk = root / "sys/devices/pci/block/sdb";
        fs::create_directories(disk);
        std::ofstream(disk / "removable") << "1\n";
        fs::create_directories(root / "sys/dev/block");
        fs::create_directory_symlink(disk, root / "sys/dev/block/8:16");
        fs::create_directories(root / "STICK");
        std::ofstream(root / "mountinfo") << "37 1 8:16 / " << (root / "STICK").string() << " rw - vfat /dev/sdb rw\n";
        s.drives = DriveLister({root / "mountinfo", root / "sys"}, std::chrono::milliseconds(0));
    }
    static void pull_out(AppState& s) { s.drives = DriveLister(); }
};

/// Closes the dialog with its own way out and waits until the activity has ended.
void close_share(AppState& s) {
    act(s, "shareClose()",
        [&] { return s.sharing.kind == ShareKind::None && !page_holds(s, "document.getElementById('share-dialog')"); });
}

std::vector<Stop> stops() {
    auto other = std::make_shared<OtherDevice>();
    auto stick = std::make_shared<Stick>();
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
        {"updates", "updates"},
        {"updates-installed", "updates", false, show_installed_copy, forget_installed_copy},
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
        {"portable-making", "portable", false,
         [](AppState& s) {
             // A make runs for a few seconds on its own thread: the state it leaves while it runs.
             s.portable_busy = true;
             s.portable_making = PortableMaking{"/media/owner/STICK", true, std::nullopt};
         },
         [](AppState& s) {
             s.portable_busy = false;
             s.portable_making.reset();
         },
         false},
        {"home-bookmarks-history", "home", true},
        {"sign-ins", "logins", true},
        {"privacy-local-copy", "hood", true},
        {"privacy-copy-waits", "hood", true,
         [](AppState& s) {
             // The copy kept at an earlier visit, sealed with a passphrase as well as the phone's key.
             auto now = static_cast<std::uint64_t>(std::time(nullptr));
             s.local_copy.host_cache = core::HostCacheHeader{std::string(32, 'a'), now, now + 6 * 86'400, true, false};
             s.local_copy.local_copy_needs_passphrase = true;
         },
         [](AppState& s) {
             s.local_copy.host_cache.reset();
             s.local_copy.local_copy_needs_passphrase = false;
         }},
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
        {"portable-drive", "portable", true, [=](AppState& s) { stick->plug_in(s); }, Stick::pull_out},
        {"briefcase-picture-small", "briefcase", true,
         [](AppState& s) { preview(s, "fixture-photo.png", "#p-briefcase img.brief-picture"); }},
        {"briefcase-picture", "briefcase", true,
         [](AppState& s) {
             // "Show the full picture": read from the phone in place of the small one.
             act(s, "document.querySelector('.brief-preview .btn.primary').click()", [&] {
                 return page_holds(s, "briefPreview&&briefPreview.low==null&&document.querySelector('.brief-picture')");
             });
         },
         close_preview},
        {"briefcase-text", "briefcase", true,
         [](AppState& s) { preview(s, "readme.txt", "#p-briefcase pre.brief-text"); }, close_preview},
        // The sharing dialog in each of its kinds, reached as the owner reaches them; a send-code
        // transfer's other end is a transfer of this test on loopback.
        {"share-choose", "share", true,
         [=](AppState& s) {
             // From the keyboard: Enter on the readme's Share button in the Briefcase.
             ui_open(s, "briefcase");
             act(s,
                 "[...document.querySelectorAll('#brief-list tr')].find((r)=>r.textContent.includes('readme.txt'))"
                 ".querySelector('button.share').focus()",
                 [&] { return page_holds(s, "document.activeElement.classList.contains('share')"); });
             run_program({"xdotool", "key", "Return"});
             EXPECT_TRUE(pump_until([&] { return shown_in_page(s, "share-send"); }, 30s));
         },
         escape_share},
        {"share-send-code", "share", true,
         [=](AppState& s) { share_readme(s, *other, "send", [&] { return s.sharing.code || s.sharing.err; }); }},
        {"share-send-compare", "share", true,
         [=](AppState& s) {
             ASSERT_TRUE(s.sharing.code) << s.sharing.err.value_or("");
             auto received = core::receive_with_send_code(*s.sharing.code, on_loopback());
             ASSERT_TRUE(received);
             other->transfer = *received;
             EXPECT_TRUE(pump_until([&] { return comparing(s.sharing.transfer) && shown_in_page(s, "share-yes"); },
                                    60s));
         }},
        {"share-sent", "share", true,
         [=](AppState& s) {
             ASSERT_TRUE(other->transfer);
             core::answer_transfer(*other->transfer, true);
             act(s, "document.getElementById('share-yes').click()", [&] { return s.sharing.info || s.sharing.err; });
             EXPECT_EQ(s.sharing.info, "Sent. It is in the other phone's Briefcase.") << s.sharing.err.value_or("");
         },
         close_share},
        {"share-receive-code", "share", true,
         [=](AppState& s) { act(s, "orva.shareReceive()", [&] { return shown_in_page(s, "share-code"); }); }},
        {"share-receive-wrong-code", "share", true,
         [=](AppState& s) {
             type_code(s, "ORVAN1:NOT-A-CODE", "share-use", [&] { return shown_in_page(s, "share-err"); });
         },
         close_share},
        {"share-receive-offer", "share", true, [=](AppState& s) { receive_offer(s, *other, "letter.txt"); }},
        {"share-received", "share", true,
         [=](AppState& s) {
             act(s, "document.getElementById('share-yes').click()", [&] { return s.sharing.info || s.sharing.err; });
             EXPECT_EQ(s.sharing.info, "Received. It is in your Briefcase.") << s.sharing.err.value_or("");
         },
         close_share},
        {"share-receiving", "share", true,
         [](AppState& s) {
             // On loopback a file has arrived before a picture of its progress could be taken: the
             // transfer's session is one held halfway through its file.
             enter_receive_mode(s.sharing);
             auto halfway = std::make_shared<core::TransferSession>();
             halfway->offered = core::OfferedFile{"holiday.mp4", 9'437'184};
             halfway->codes = "4821 7730";
             halfway->phase = core::TransferPhase::Transferring;
             halfway->done = 3'145'728;
             halfway->total = 9'437'184;
             halfway->claimed = true;
             s.sharing.transfer = halfway;
             s.sharing.answered = true;
         },
         close_share},
        {"share-not-same", "share", true,
         [=](AppState& s) {
             ASSERT_NO_FATAL_FAILURE(receive_offer(s, *other, "letter.txt"));
             act(s, "document.getElementById('share-no').click()", [&] { return s.sharing.err.has_value(); });
             EXPECT_EQ(s.sharing.err, "you said the codes do not match");
         },
         close_share},
        {"share-nearby", "share", true,
         [=](AppState& s) { share_readme(s, *other, "nearby", [&] { return s.sharing.link || s.sharing.err; }); },
         escape_share},
        {"share-nearby-ended", "share", true,
         [=](AppState& s) {
             // Nobody opened it: the link's time runs out (a short one here).
             s.sharing.nearby_times.lifetime = 1s;
             share_readme(s, *other, "nearby", [&] { return s.sharing.info || s.sharing.err; });
             s.sharing.nearby_times = core::NearbyTimes{};
         },
         close_share},
        {"share-protected", "share", true,
         [=](AppState& s) { share_readme(s, *other, "protected", [&] { return s.sharing.saved || s.sharing.err; }); }},
        {"share-open-protected", "share", true,
         [=](AppState& s) {
             // The file just saved, picked again in the Briefcase's "Open a protected file".
             ASSERT_TRUE(s.sharing.saved);
             std::ifstream in(*s.sharing.saved, std::ios::binary);
             std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
             ASSERT_FALSE(saved.empty());
             act(s,
                 "shareUpload(new File([Uint8Array.from(atob(" +
                     json_string(core::base64_encode(core::as_bytes(saved))) +
                     "),(c)=>c.charCodeAt(0))],'readme.txt.orvapkg'))",
                 [&] { return shown_in_page(s, "share-add"); });
         },
         close_share},
        {"diagnostics-in-visit", "diag", true},
    };
}

/// The part of the page a stop shows: the panel, or the phone's screen beside the page while it is
/// there (the phone's panel is then not opened over the page), or for "share" the sharing dialog
/// over the whole window.
std::string part_of(const std::string& panel) {
    if (panel == "share") return "document.getElementById('share-dialog')";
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

/// The same for the page's Spanish texts while it speaks English.
/// (A Spanish text that is also one of the English texts does not count.)
const std::string kSpanishLeft =
    "((EN,ES)=>(" + kEnglishLeft +
    "))(Object.fromEntries(Object.entries(ES).filter(([id,v])=>Object.hasOwn(EN,id)&&!Object.values(EN).includes(v))),EN)";

/// What is wider than its box: every element of the bar, the messages, the open panel, the
/// sharing dialog and the phone's screen that scrolls sideways or reaches past the edge of its part
/// of the window. Texts cut with an ellipsis on purpose (with their whole text in a tooltip) do not
/// count, nor a long value that scrolls inside its own field.
const std::string kTooWide = R"js((()=>{
  const over=[];
  const panels=document.getElementById('panels').getBoundingClientRect();
  const name=(e)=>e.id||String(e.className&&e.className.baseVal!==undefined?e.className.baseVal:e.className)||e.tagName;
  const boxes=[...document.querySelectorAll('#bar,#bar *,#messages,#messages *,#panels,#panels .panel.open,#panels .panel.open *,#phone-side,#phone-side *,#share-dialog,#share-dialog *')];
  for(const box of boxes){
    if(!box.getClientRects().length)continue;
    const style=getComputedStyle(box);
    if(style.textOverflow==='ellipsis')continue;
    if(box.clientWidth>0&&box.scrollWidth>box.clientWidth+1&&!['INPUT','TEXTAREA'].includes(box.tagName))over.push(name(box)+' '+box.scrollWidth+'>'+box.clientWidth);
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
        if (std::string(stop.panel) == "share") {
            // The dialog stands over whatever panel is open, drawn from the sharing state alone.
            push_share_state(state, true);
            ASSERT_TRUE(pump_until([&] { return page_holds(state, part_of("share") + "?.childElementCount>0"); }, 10s))
                << stop.name;
            return;
        }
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
    auto guest_es = ui_result(state, "fill(ES['badge.guest'],[7])");
    EXPECT_NE(guest_es, json_string("Guest: 7 min left"));
    EXPECT_EQ(ui_result(state, "(" + kSpanishLeft + ")([el('p',{text:fill(ES['badge.guest'],[7])})])"), guest_es);
    fs::path folder;
    walk([&](AppState& s, const Stop& stop, bool spanish) {
        auto path = picture(std::string("panel-") + stop.name + (spanish ? "-es" : "-en"));
        EXPECT_TRUE(fs::exists(path)) << path;
        folder = path.parent_path();
        // Drawn over the page, the sharing dialog has the keyboard, not the page behind it.
        if (std::string(stop.panel) == "share") {
            EXPECT_EQ(ui_result(s, part_of("share") + ".contains(document.activeElement)"), "true") << stop.name;
        }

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
        // The sharing dialog holds the keyboard over the page it covers: Tab past its last control
        // comes round to its first, and Shift+Tab from its first to its last.
        if (std::string(stop.panel) == "share" && count >= 2) {
            ui_result(s, controls("share") + ".pop().focus();true");
            EXPECT_EQ(focus_trail(s, "share", "Tab", 1), "0") << stop.name;
            EXPECT_EQ(focus_trail(s, "share", "shift+Tab", 1), std::to_string(count - 1)) << stop.name;
        }

        // Where the page speaks Spanish, no text of the page's catalogue shows in English, nor the
        // state of the page's profile that the shell writes.
        if (spanish && std::string(stop.panel) == "permission") {
            EXPECT_EQ(ui_result(s, "document.querySelector('#p-permission .lead').textContent"),
                      json_string("https://maps.example pidió usar tu ubicación. Orva lo rechazó. ¿Lo permites a ese "
                                  "sitio durante una hora?"));
        }
        // Every text the stop shows stands out from the background under it as WCAG AA asks.
        if (!spanish) {
            std::string name = stop.panel;
            auto selector = name == "share"   ? "#share-dialog *"
                            : name == "phone" ? "#phone-side *, #p-phone *"
                                              : "#p-" + name + " *";
            auto worst = ui_result(s, worst_contrast_script(selector));
            if (worst.size() > 2 && worst.substr(1, 4) != "none")
                EXPECT_GE(std::stod(worst.substr(1)), 4.5) << stop.name << " " << worst;
        }
        // Copying the send code says so above the dialog, where the owner sees it.
        if (!spanish && std::string(stop.name) == "share-send-code") {
            ui_result(s, "document.querySelector('#share-dialog .tabs .btn').click();true");
            EXPECT_TRUE(pump_until(
                [&] {
                    return page_holds(s,
                                      "[...document.querySelectorAll('#messages .msg')].some((m)=>{"
                                      "const r=m.getBoundingClientRect();return /Copied|copy it by hand/.test(m."
                                      "textContent)&&m.contains(document.elementFromPoint(r.left+r.width/2,r.top+r."
                                      "height/2))})");
                },
                10s));
            ui_result(s, "forgetToast();true");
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
            // Sizes and other figures with a decimal comma.
            EXPECT_EQ(ui_result(s, "(" + part_of(stop.panel) + "?.textContent||'').match(/\\d\\.\\d (KB|MB)/)"), "null")
                << stop.name;
        } else {
            // Where it speaks English, nothing drawn while it spoke Spanish is left.
            EXPECT_EQ(ui_result(s, "(" + kSpanishLeft +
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
        if (std::string(stop.name) == "home-bookmarks-history" || std::string(stop.name) == "approval" ||
            std::string(stop.panel) == "share" || std::string(stop.name).starts_with("briefcase-") ||
            std::string(stop.name) == "portable-making" || std::string(stop.name) == "privacy-copy-waits")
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
    // A Briefcase file's name and text in its preview, and a file's name and the other side's
    // words in the sharing dialog.
    ui_result(state, "orva.preview({n:" + json_string(kMarkup) + ",k:'text',d:" + json_string(kMarkup) + "});true");
    ui_result(state, "orva.share({kind:'receive',file:'',err:" + json_string(kMarkup) +
                         ",info:null,link:null,qr:null,secs:0,code:null,phase:1,sas:'123456',offer:{n:" +
                         json_string(kMarkup) +
                         ",s:10},done:0,total:0,answered:false,saved:null,package:false,reading:false});true");
    for (const char* part :
         {"document.querySelector('#p-briefcase .brief-preview')", "document.getElementById('share-dialog')"}) {
        SCOPED_TRACE(part);
        EXPECT_TRUE(pump_until([&] { return page_holds(state, part); }, 10s));
        EXPECT_EQ(ui_result(state,
                            "(" + std::string(part) + ").textContent.split(" + json_string(kMarkup) + ").length-1"),
                  "2");
        EXPECT_EQ(ui_result(state, "document.querySelectorAll('img[src=x]').length+' '+!!window.owned"), "\"0 false\"");
    }
    ui_result(state, "orva.share(null);true");
    EXPECT_EQ(ui_result(state, "document.getElementById('pagetitle').textContent===" + json_string(kMarkup)), "true");
    EXPECT_EQ(ui_result(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent===" +
                                   json_string(kMarkup)),
              "true");
}

}  // namespace
}  // namespace orva::desktop::test
