// ctest-labels: gui
// The sharing panel on the real engine: a file offered with a send code is received through the
// panel's code field and buttons during a visit with the simulated phone, lands in the Briefcase,
// and Escape closes the panel; a Briefcase file still on the phone is shared by a nearby link
// that serves its package once over loopback, and made into a protected file that the panel opens
// again with its code.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/script_json.hpp"
#include "base/base64.hpp"
#include "share/share_package.hpp"
#include "share/transfer_session.hpp"
#include "support/main_context.hpp"
#include "support/net.hpp"
#include "support/temp_dir.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

// The tests drive the page with scripts and clicks, then read the outcome from both the page and
// the shell's state. Page and state change while the main context runs, so results that take time
// are awaited with pump_until instead of being checked at once.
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
    // A fatal assertion inside open_shell returns from that function alone, so the test has to
    // stop itself here before it dereferences shell.
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ASSERT_NO_FATAL_FAILURE(start_sim_visit(state));
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s));
    ui_result(state, "orva.open('home');true");

    // The other device, on this computer's loopback.
    state.sharing.options.allow_loopback = true;
    // The offering side has options of its own, so loopback has to be allowed here as well as in
    // the panel's state.
    core::TransferOptions options;
    options.allow_loopback = true;
    core::SecretBytes bytes(1'000, 'q');
    auto offer = core::offer_file("127.0.0.1", "notes.txt", bytes, options);
    ASSERT_TRUE(offer);
    // This refers into offer, which must therefore stay alive until the last look at the
    // transfer's phase.
    auto& sender = *offer->first;

    ui_result(state, "orva.shareReceive();true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-code"); }, 60s));
    EXPECT_TRUE(dialog_says(state, "Receive from another Orva"));
    // Setting a field's value from a script fires no input event, so the event is dispatched by
    // hand for the page to notice the code.
    ui_result(state, "const f=document.getElementById('share-code');f.value=" + json_string(offer->second) +
                         ";f.dispatchEvent(new Event('input'));true");
    click(state, "share-use");
    // Both sides have to agree. The sender says yes first, and the panel must then show the file's
    // name and size while its own answer is still open.
    ASSERT_TRUE(pump_until([&] { return core::transfer_phase(sender) == core::TransferPhase::Comparing; }, 60s));
    core::answer_transfer(sender, true);
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-yes") && dialog_says(state, "notes.txt (1000 bytes)"); },
                           60s));
    EXPECT_EQ(ui_result(state, "document.getElementById('share-sas').textContent"),
              json_string(core::transfer_codes_text(sender)));
    click(state, "share-yes");
    ASSERT_TRUE(pump_until([&] { return dialog_says(state, "Received. It is in your Briefcase."); }, 60s));
    EXPECT_EQ(core::transfer_phase(sender), core::TransferPhase::Done);
    ASSERT_TRUE(pump_until([&] { return briefcase_file(state, "notes.txt") != nullptr; }, 60s));

    // Escape closes the panel and ends the activity.
    ui_result(state, "document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape'}));true");
    ASSERT_TRUE(pump_until([&] { return state.sharing.kind == ShareKind::None && !shown(state, "share-dialog"); },
                           60s));
}

TEST_F(SharePanel, ABriefcaseFileOnThePhoneIsSharedByANearbyLinkThatServesItOnce) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ASSERT_NO_FATAL_FAILURE(start_sim_visit(state));
    // The file is looked up afresh at each use, so no pointer into the Briefcase is held while the
    // main context runs and may change the list.
    auto tone = [&] { return briefcase_file(state, "tone.wav"); };
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready && tone() != nullptr; }, 60s));
    ASSERT_FALSE(tone()->bytes);  // its bytes are on the phone
    auto size = tone()->size;

    // The person who opens the link is on this computer's loopback.
    state.sharing.local_address = [] { return std::optional(core::IpAddress::v4(127, 0, 0, 1)); };
    ui_result(state, "orva.open('briefcase');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "brief-list"); }, 20s));
    ui_result(state,
              "[...document.querySelectorAll('#brief-list tr')].find((r)=>r.textContent.includes('tone.wav'))"
              ".querySelector('button.share').click();true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-nearby"); }, 20s));
    click(state, "share-nearby");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-link"); }, 60s));
    EXPECT_TRUE(dialog_says(state, "Nearby link"));
    EXPECT_TRUE(shown(state, "share-qr"));
    // The countdown depends on how soon it is read: 2:00 at once, 1:59 a second later. The prefix
    // "1:" accepts whatever is left down to 1:00.
    EXPECT_TRUE(dialog_says(state, "Time left: 1:") || dialog_says(state, "Time left: 2:00"));
    auto link = ui_result(state, "document.getElementById('share-link').textContent");

    // The link was read as JSON text, so its quotes belong to the pattern. The 43 base64url
    // characters carry 258 bits, enough for the 32-byte key's 256. The raw string needs its own
    // delimiter because the pattern itself contains a parenthesis followed by a quote.
    static const std::regex shape(R"re("http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/s#([A-Za-z0-9_-]{43})")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(link, m, shape)) << link;
    auto key_bytes = core::base64url_decode(m[3].str());
    ASSERT_TRUE(key_bytes && key_bytes->size() == 32);
    core::Key32 key{core::ByteView(*key_bytes)};
    int fd = orva::test::connect_loopback(static_cast<std::uint16_t>(std::stoi(m[1])));
    ASSERT_GE(fd, 0);
    // The request carries the link's path token and the id derived from the key. The key itself,
    // taken from the part after #, stays on this side and opens the body below.
    orva::test::send_text(fd, "GET /" + m[2].str() + "/v1/s/" + core::share_id(key) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto raw = orva::test::read_until_close(fd, 16 << 20);
    ::close(fd);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 200);
    // The added 4 skips the blank-line separator itself, so the body starts at the package's first
    // byte.
    auto body = raw.substr(raw.find("\r\n\r\n") + 4);
    auto opened = core::open_share_package(key, core::as_bytes(body), core::kLinkShareLimit);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->meta.name, "tone.wav");
    EXPECT_EQ(opened->content.size(), size);
    EXPECT_EQ(opened->meta.flags, core::kShareOneTime);

    ASSERT_TRUE(pump_until([&] { return dialog_says(state, "The file was opened once. Sharing has stopped."); }, 60s));
    EXPECT_FALSE(shown(state, "share-link"));
    click(state, "share-close");
    ASSERT_TRUE(pump_until([&] { return state.sharing.kind == ShareKind::None && !shown(state, "share-dialog"); },
                           60s));
}

TEST_F(SharePanel, AProtectedFileIsMadeInDownloadsAndOpenedBackWithItsCode) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    orva::test::TempDir downloads;
    // The callback keeps a reference to the local directory, so it may be called only while this
    // test body runs.
    state.sharing.downloads = [&] { return std::optional(downloads.path()); };
    ASSERT_NO_FATAL_FAILURE(start_sim_visit(state));
    auto tone = [&] { return briefcase_file(state, "tone.wav"); };
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready && tone() != nullptr; }, 60s));
    ui_result(state, "orva.shareOpen({i:" + std::to_string(tone()->item_id) + ",n:'tone.wav'});true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-protected"); }, 20s));
    click(state, "share-protected");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-saved"); }, 60s));
    EXPECT_TRUE(dialog_says(state, "A protected file"));
    EXPECT_EQ(ui_result(state, "document.getElementById('share-saved').textContent"),
              json_string((downloads / "tone.wav.orvapkg").string()));
    auto code = ui_result(state, "document.getElementById('share-code-text').textContent");
    // The 66 characters are a 64-character code plus the two quotes of its JSON form. The quotes
    // are kept because type() below needs a script literal.
    ASSERT_EQ(code.size(), 66u) << code;

    // The saved file picked again, sent as the panel sends a picked file.
    std::ifstream in(downloads / "tone.wav.orvapkg", std::ios::binary);
    std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(saved.empty());
    ui_result(state, "send('share-pkg-start','" + std::to_string(saved.size()) + "');true");
    // Bytes travel as base64 inside a script literal, in pieces of 1,048,576: a file of 2,500,000
    // bytes would go as two full pieces and one of 402,848. Each piece is encoded separately, and
    // as its size is not a multiple of 3, the encoded texts cannot be joined and decoded as one.
    for (std::size_t at = 0; at < saved.size(); at += 1'048'576)
        ui_result(state, "send('share-pkg-data'," +
                             json_string(core::base64_encode(core::as_bytes(saved.substr(at, 1'048'576)))) + ");true");
    ui_result(state, "send('share-pkg-end');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-add"); }, 60s));
    // The argument is a script expression, so callers pass it already quoted. The braces give c a
    // scope of its own in each call, so a second call does not declare it again.
    auto type = [&](const std::string& text) {
        ui_result(state, "{const c=document.getElementById('share-code');c.value=" + text +
                             ";c.dispatchEvent(new Event('input'));}true");
    };
    type("'0000-0000'");
    click(state, "share-add");
    // A wrong code leaves the panel open with the package still loaded, so the right code is tried
    // next without sending the file again.
    ASSERT_TRUE(pump_until([&] { return shown(state, "share-err"); }, 20s));
    EXPECT_TRUE(dialog_says(state, "that is not a Orva code"));
    type(code);
    click(state, "share-add");
    ASSERT_TRUE(pump_until([&] { return dialog_says(state, "Received. It is in your Briefcase."); }, 60s));
    // The original tone.wav is still in the Briefcase, so the opened copy is expected under a
    // numbered name beside it.
    ASSERT_TRUE(pump_until(
        [&] {
            return std::ranges::any_of(state.visit.briefcase.files,
                                       [](const auto& f) { return f.name.view() == "tone (2).wav"; });
        },
        60s));
    click(state, "share-close");
    ASSERT_TRUE(pump_until([&] { return state.sharing.kind == ShareKind::None; }, 20s));
}

}  // namespace
}  // namespace orva::desktop::test
