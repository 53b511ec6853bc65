// ctest-labels: threads
#include "visit/sharing_driver.hpp"

#include <chrono>
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "commands/share_commands.hpp"
#include "support/wallet_fixture.hpp"

namespace orva::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The transfers run on other threads, so the tests wait for a state instead of assuming it. The
// condition is run again and again and must bear that. The last check after the deadline counts a
// change that came during the final sleep.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the ten seconds true even if the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

/// A driver that shares over loopback, as two computers on one network would.
void use_loopback(SharingDriver& driver) {
    driver.options.allow_loopback = true;
    driver.local_address = [] { return std::optional(core::IpAddress::v4(127, 0, 0, 1)); };
}

// Passing true makes the text come back even when nothing changed. With false an unchanged state
// gives no value, and there would be nothing to dereference.
json panel(SharingDriver& driver) { return json::parse(*sharing_state_json(driver, true)); }

// Fills the buffer with a to z over and over: three bytes give "abc", and byte 26 is 'a' again.
// Equal sizes give equal contents, so a test can build the expected bytes a second time.
core::SecretBytes plain_bytes(std::size_t size) {
    core::SecretBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    return bytes;
}

/// Both drivers' transfers reach the comparison, the owners say yes, and the receiving driver's
/// poll hands over the file.
std::optional<ArrivedFile> send_between(SharingDriver& sender, SharingDriver& receiver, core::ByteView bytes) {
    start_send(sender, "report.txt", bytes);
    auto code = panel(sender)["code"];
    EXPECT_TRUE(code.is_string()) << panel(sender);
    // EXPECT does not stop the function, and reading a string from a value that is not one would
    // throw.
    if (!code.is_string()) return std::nullopt;
    // The spaces and the newline around the code check that a code pasted carelessly is still
    // accepted.
    start_receive(receiver, "  " + code.get<std::string>() + "\n");
    // Both sides must show the comparison before anyone answers; an earlier answer would not be
    // taken.
    EXPECT_TRUE(eventually([&] { return panel(sender)["phase"] == 1 && panel(receiver)["phase"] == 1; }));
    // The owners compare this text by eye, so both sides must show the same one.
    EXPECT_EQ(panel(sender)["sas"], panel(receiver)["sas"]);
    answer_sharing(sender, true);
    // The receiver gets its offer only after the sender's yes, so the two answers have to come in
    // this order.
    EXPECT_TRUE(eventually([&] { return panel(receiver)["offer"].is_object(); }));
    answer_sharing(receiver, true);
    std::optional<ArrivedFile> arrived;
    EXPECT_TRUE(eventually([&] {
        // The file is handed over once. Polling again after that returns nothing and would
        // overwrite the file already held.
        if (!arrived) arrived = poll_sharing(receiver);
        return arrived.has_value();
    }));
    // The sender has to be polled as well before its result shows. Waiting for info or err ends
    // the loop on a failure too, instead of using up the ten seconds.
    EXPECT_TRUE(eventually([&] {
        (void)poll_sharing(sender);
        return sender.info.has_value() || sender.err.has_value();
    }));
    return arrived;
}

TEST(SharingDriver, WithoutAnActivityThePanelIsNullAndAnUnchangedStateIsNotPushedAgain) {
    SharingDriver driver;
    // The first call returns "null" even with nothing going on, because no state has been handed
    // out yet. The second finds the same text and returns no value, and the third is forced by its
    // argument.
    EXPECT_EQ(sharing_state_json(driver, false), "null");
    EXPECT_EQ(sharing_state_json(driver, false), std::nullopt);
    EXPECT_EQ(sharing_state_json(driver, true), "null");
    enter_receive_mode(driver);
    auto text = sharing_state_json(driver, false);
    ASSERT_TRUE(text);
    auto state = json::parse(*text);
    std::vector<std::string> keys;
    // The plain json type sorts its keys, while ordered_json keeps them as written, so this
    // compares the order in the text itself.
    auto ordered = nlohmann::ordered_json::parse(*text);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"kind", "file", "err", "errText", "info", "link", "qr", "secs", "code", "phase",
                                        "sas", "offer", "done", "total", "answered", "saved", "package", "reading"}));
    EXPECT_EQ(state["kind"], "receive");
    // Phase -1 stands for no running transfer; 0 is waiting for the other side and 1 is the
    // comparison.
    EXPECT_EQ(state["phase"], -1);
    EXPECT_EQ(state["sas"], "");
    EXPECT_EQ(state["offer"], nullptr);
    EXPECT_EQ(sharing_state_json(driver, false), std::nullopt);
}

TEST(SharingDriver, AFailureReachesThePanelByIdAndThePanelsOwnTextsByTheirEnglish) {
    struct Row {
        std::string err;
        nlohmann::json ids;  // the failure's id and the ids inside it; null: the page knows it by its English
    };
    // Each braced list becomes a JSON array, so ids[0] is the outer id and ids[1] the one inside
    // it. "rejected: this send code has expired" splits into failure.rejected with the refusal as
    // its first value, while a text without the prefix has one id.
    const Row rows[] = {
        {"rejected: this send code has expired", {"failure.rejected", "refusal.this_send_code_has_expired"}},
        {"not a local network address", {"refusal.not_a_local_network_address"}},
        {"photo.jpg could not be added.", {"share.not_added"}},
        {"Sharing has stopped.", nullptr},
        {"Address in use", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        SharingDriver driver;
        // An activity is needed first, since without one the whole state is "null" and would carry
        // no error.
        enter_receive_mode(driver);
        driver.err = row.err;
        auto state = json::parse(*sharing_state_json(driver, true));
        EXPECT_EQ(state["err"], row.err);
        const auto& shown = state["errText"];
        // err still holds the English text here; only errText is null.
        if (row.ids.is_null()) {
            EXPECT_TRUE(shown.is_null()) << shown;
            continue;
        }
        ASSERT_TRUE(shown.is_object()) << shown;
        EXPECT_EQ(shown["text"], row.err);
        EXPECT_EQ(shown["id"], row.ids[0]);
        if (row.ids.size() > 1) EXPECT_EQ(shown["values"][0]["id"], row.ids[1]);
    }
}

TEST(SharingDriver, AFileSentWithASendCodeArrivesAndTheSenderHearsItWasKept) {
    SharingDriver sender, receiver;
    use_loopback(sender);
    use_loopback(receiver);
    auto bytes = plain_bytes(5'000);
    auto arrived = send_between(sender, receiver, bytes);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->name, "report.txt");
    EXPECT_EQ(arrived->bytes, bytes);
    EXPECT_EQ(sender.info, "Sent. It is in the other phone's Briefcase.");
    EXPECT_EQ(sender.err, std::nullopt);
    // The receiving side says nothing yet: the file is not in the Briefcase until it is written.
    EXPECT_EQ(receiver.info, std::nullopt);
    // Both transfers are over: the receiver's ended with the handover, the sender's with its
    // result.
    EXPECT_EQ(panel(receiver)["phase"], -1);
    EXPECT_EQ(panel(sender)["phase"], -1);
    EXPECT_EQ(poll_sharing(receiver), std::nullopt);  // handed over once
}

TEST(SharingDriver, TheSendCodeShowsAsAPictureOnlyWhileWaiting) {
    SharingDriver sender;
    use_loopback(sender);
    auto bytes = plain_bytes(10);
    start_send(sender, "a.txt", bytes);
    auto state = panel(sender);
    EXPECT_EQ(state["kind"], "send");
    EXPECT_EQ(state["file"], "a.txt");
    // The sender waits in phase 0 until a receiver uses the code, and the code and its picture are
    // on show for that time.
    EXPECT_EQ(state["phase"], 0);
    EXPECT_EQ(state["total"], 10);
    ASSERT_TRUE(state["qr"].is_string());
    EXPECT_TRUE(state["qr"].get<std::string>().starts_with("data:image/svg+xml"));
    EXPECT_EQ(state["code"].get<std::string>().size(), 108u);
    // Keeps a hold on the transfer, because stop_sharing takes it away from the driver.
    auto transfer = sender.transfer;
    stop_sharing(sender);
    // Stopping also ends the transfer itself, so whoever still holds it sees Failed and not an
    // endless wait.
    EXPECT_EQ(core::transfer_phase(*transfer), core::TransferPhase::Failed);
    EXPECT_EQ(sharing_state_json(sender, true), "null");
}

TEST(SharingDriver, FailuresShowTheirText) {
    // These failures are set before the call returns, so no waiting is needed. The field what only
    // names the row in a failure message.
    struct Case {
        const char* what;
        std::function<void(SharingDriver&)> act;
        const char* err;
    };
    auto bytes = plain_bytes(10);
    const Case cases[] = {
        {"no private address",
         [&](SharingDriver& d) {
             // This replaces the loopback address that use_loopback set, which is why the loop
             // calls use_loopback before act.
             d.local_address = [] { return std::optional<core::IpAddress>(); };
             start_send(d, "a.txt", bytes);
         },
         "Connect to Wi-Fi or turn on the hotspot first, then try again."},
        {"an empty file", [&](SharingDriver& d) { start_send(d, "a.txt", core::ByteView{}); },
         "rejected: the file is empty or bigger than 64 MB"},
        {"not a send code", [](SharingDriver& d) { start_receive(d, "hello"); }, "rejected: not a Orva send code"},
    };
    for (const auto& c : cases) {
        SharingDriver driver;
        use_loopback(driver);
        c.act(driver);
        EXPECT_EQ(driver.err, c.err) << c.what;
    }
}

TEST(SharingDriver, AReceiptThatFailsShowsTheReasonAndATypedCodeKeepsTheKind) {
    SharingDriver sender, receiver;
    use_loopback(sender);
    use_loopback(receiver);
    auto bytes = plain_bytes(10);
    start_send(sender, "a.txt", bytes);
    start_receive(receiver, panel(sender)["code"].get<std::string>());
    // Only the sender answers in this test, so only its comparison has to be waited for.
    ASSERT_TRUE(eventually([&] { return panel(sender)["phase"] == 1; }));
    answer_sharing(sender, false);
    answer_sharing(sender, true);  // a second answer changes nothing
    // The receiver learns of the sender's no through polling; its err stays empty until a poll
    // picks it up.
    ASSERT_TRUE(eventually([&] {
        (void)poll_sharing(receiver);
        return receiver.err.has_value();
    }));
    EXPECT_EQ(receiver.err, "the other phone stopped");
    EXPECT_EQ(receiver.kind, ShareKind::Receive);
    // A bad code typed after a failure replaces the old error and leaves the panel in receive
    // mode, so the owner can try again.
    start_receive(receiver, "nonsense");
    EXPECT_EQ(receiver.kind, ShareKind::Receive);
    EXPECT_EQ(receiver.err, "rejected: not a Orva send code");
}

/// A shell whose Wallet is open from the phone: a session handle with nothing behind it.
class SharingShellTest : public test::WalletShellTest {
protected:
    void SetUp() override {
        // The base set-up runs first, as the lines after it work on state.
        WalletShellTest::SetUp();
        auto [commands, inputs] = core::make_channel<core::SessionInput>();
        auto [events_in, events] = core::make_channel<core::SessionEvent>();
        auto [a, b] = core::pipe_pair();
        // The session wants a thread to own; this one has an empty body and ends at once.
        state->visit.session.emplace(commands, std::move(events), core::new_shared_journal(), core::Transport(a),
                                     std::thread([] {}));
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        // The far ends of both channels move into the fixture. As locals they would be destroyed
        // when SetUp returns, leaving the session with channels that have nobody at the other end.
        keep_inputs = std::move(inputs);
        keep_events = std::move(events_in);
    }
    // Optional because the ends exist only once SetUp has made the channels.
    std::optional<core::Receiver<core::SessionInput>> keep_inputs;
    std::optional<core::Sender<core::SessionEvent>> keep_events;
};

TEST_F(SharingShellTest, AReceivedFileIsStoredApartAndAnnouncedOnlyOnceWritten) {
    // A file of the same name is already in the Briefcase, so the arrival cannot keep its own.
    state->visit.briefcase.files.push_back({core::SecretString("report.txt"), std::nullopt, 3, 9});
    ArrivedFile file{"report.txt", plain_bytes(20)};
    keep_received_file(*state, std::move(file));
    ASSERT_EQ(writer.puts.size(), 1u);
    // The number goes before the extension, so the file keeps its type.
    EXPECT_EQ(writer.puts[0].name, "briefcase/report (2).txt");
    EXPECT_EQ(writer.puts[0].item_class, 5);
    EXPECT_EQ(writer.puts[0].item_id, 0u);
    EXPECT_EQ(state->sharing.info, "Received. It is in your Briefcase.");
    // The file waits here under its new name until the phone answers the write.
    ASSERT_EQ(state->visit.briefcase.pending.size(), 1u);
    EXPECT_EQ(state->visit.briefcase.pending.begin()->second.name.view(), "report (2).txt");
    EXPECT_EQ(state->visit.briefcase.pending.begin()->second.size, 20u);

    // A second arrival of the same name while the first still waits for the phone.
    keep_received_file(*state, ArrivedFile{"report.txt", plain_bytes(5)});
    ASSERT_EQ(writer.puts.size(), 2u);
    // Names still waiting count as taken too: "report.txt" is in the Briefcase and "report
    // (2).txt" is pending, so the next free one is (3).
    EXPECT_EQ(writer.puts[1].name, "briefcase/report (3).txt");
}

TEST_F(SharingShellTest, AWriteThatFailsKeepsTheFileAndSaysSo) {
    // With no route the write records nothing, which stands for a Wallet that does not take the
    // file.
    writer.route.reset();
    keep_received_file(*state, ArrivedFile{"notes.txt", plain_bytes(20)});
    EXPECT_EQ(state->sharing.info, std::nullopt);
    EXPECT_EQ(state->sharing.err, "notes.txt could not be added.");
    ASSERT_TRUE(state->sharing.unsaved);
    // The bytes stay with the sharing state, so a failed write does not lose the file the other
    // side has already sent.
    EXPECT_EQ(state->sharing.unsaved->bytes, plain_bytes(20));
    // No write is under way, so nothing may be listed as waiting for the phone.
    EXPECT_TRUE(state->visit.briefcase.pending.empty());
}

TEST_F(SharingShellTest, ANameTheBriefcaseCannotHoldIsCleanedOrRefused) {
    // The three bytes are U+202E, which turns the reading direction round: "fdp.exe" after it
    // would show as "exe.pdf". One underscore replaces the whole character. The literal is split
    // because the f of "fdp" is a hex digit and would otherwise be read as part of the escape.
    keep_received_file(*state, ArrivedFile{"a\xe2\x80\xae"
                                           "fdp.exe",
                                           plain_bytes(3)});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "briefcase/a_fdp.exe");
    new_ui_scripts();
    // Nothing usable is left of a name made only of dots, so it is refused with a toast and not
    // written.
    keep_received_file(*state, ArrivedFile{"...", plain_bytes(3)});
    EXPECT_EQ(toasts(), std::vector<std::string>{"This file name cannot be used."});
    EXPECT_EQ(writer.puts.size(), 1u);
}

TEST_F(SharingShellTest, WithoutTheWalletFromThePhoneNothingIsKeptOrStarted) {
    // A guest end time in the future makes this a guest visit. That outweighs the live link and
    // the ready Wallet from SetUp.
    state->visit.guest_until = now + 10min;
    new_ui_scripts();
    keep_received_file(*state, ArrivedFile{"notes.txt", plain_bytes(3)});
    message("share-receive-open");
    // One toast for the arriving file and one for the command: both ways in check for themselves.
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Open your Wallet from your phone first.",
                                                  "Open your Wallet from your phone first."}));
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_EQ(state->sharing.kind, ShareKind::None);
}

TEST_F(SharingShellTest, TheCommandsDriveAReceiptAndTheTickStoresTheFile) {
    SharingDriver sender;
    use_loopback(sender);
    use_loopback(state->sharing);
    auto bytes = plain_bytes(300);
    start_send(sender, "song.txt", bytes);
    message("share-receive-open");
    EXPECT_EQ(state->sharing.kind, ShareKind::Receive);
    message("share-receive", panel(sender)["code"].get<std::string>());
    // The sender's owner answers once the sender shows the comparison too: an answer before that
    // is not taken, as the panel offers no way to give one.
    ASSERT_TRUE(eventually([&] { return panel(state->sharing)["phase"] == 1 && panel(sender)["phase"] == 1; }));
    answer_sharing(sender, true);
    ASSERT_TRUE(eventually([&] { return panel(state->sharing)["offer"].is_object(); }));
    message("share-confirm", "1");
    EXPECT_TRUE(state->sharing.answered);
    ASSERT_TRUE(eventually([&] {
        // The tick is given the real time, since the transfer on the other threads also runs in
        // real time. Setting it again on each pass changes nothing.
        state->clock = [] { return Clock::now(); };
        (void)tick_sharing(*state);
        // The tick polls the driver and stores the file it hands over, so the first write marks
        // the end of the receipt.
        return !writer.puts.empty();
    }));
    EXPECT_EQ(writer.puts[0].name, "briefcase/song.txt");
    // The payload must be the file's bytes alone, with nothing added; both sides are turned into
    // plain bytes to be compared.
    EXPECT_EQ(core::Bytes(writer.puts[0].payload), core::to_plain(bytes));
    EXPECT_EQ(state->sharing.info, "Received. It is in your Briefcase.");
    new_ui_scripts();
    message("share-close");
    EXPECT_EQ(state->sharing.kind, ShareKind::None);
    auto scripts = new_ui_scripts();
    // The page is sent null so that the panel goes away. The call is searched for, since other
    // scripts may be sent along with it.
    EXPECT_NE(std::ranges::find(scripts, "orva.share(null)"), scripts.end());
}

TEST_F(SharingShellTest, AYesIsTurnedIntoANoWhenTheFileCouldNotBeKept) {
    SharingDriver sender;
    use_loopback(sender);
    use_loopback(state->sharing);
    auto bytes = plain_bytes(300);
    start_send(sender, "song.txt", bytes);
    // A code starts the receipt even when "share-receive-open" was not sent first.
    message("share-receive", panel(sender)["code"].get<std::string>());
    // The sender's owner answers once the sender shows the comparison too: an answer before that
    // is not taken, as the panel offers no way to give one.
    ASSERT_TRUE(eventually([&] { return panel(state->sharing)["phase"] == 1 && panel(sender)["phase"] == 1; }));
    answer_sharing(sender, true);
    ASSERT_TRUE(eventually([&] { return panel(state->sharing)["offer"].is_object(); }));
    state->visit.guest_until = now + 10min;  // the visit became a guest visit meanwhile
    new_ui_scripts();
    // The Wallet is checked again at the moment of the answer. The yes goes out as a no, so the
    // sender is not told that a file was kept when it was not.
    message("share-confirm", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet from your phone first."});
    ASSERT_TRUE(eventually([&] {
        (void)poll_sharing(sender);
        return sender.err.has_value();
    }));
    EXPECT_EQ(sender.err, "the other phone did not accept the file");
}

TEST_F(SharingShellTest, TheResetAfterASessionEndsTheActivity) {
    use_loopback(state->sharing);
    start_send(state->sharing, "a.txt", plain_bytes(10));
    // A second hold on the transfer, so its phase can still be read after the reset has emptied
    // the driver.
    auto transfer = state->sharing.transfer;
    ASSERT_TRUE(transfer);
    reset_after_session(*state);
    EXPECT_EQ(state->sharing.kind, ShareKind::None);
    EXPECT_FALSE(state->sharing.transfer);
    // The reset ends the transfer as well; clearing the driver alone would leave the offer open
    // after the session.
    EXPECT_EQ(core::transfer_phase(*transfer), core::TransferPhase::Failed);
    EXPECT_TRUE(state->sharing.options.allow_loopback);  // the options stay
}

TEST_F(SharingShellTest, ShareStartOffersABriefcaseFileWhoseBytesAreHere) {
    use_loopback(state->sharing);
    state->visit.briefcase.files.push_back({core::SecretString("a.txt"), plain_bytes(40), 40, 9});
    // 67,108,865 is 64 * 1024 * 1024 + 1, one byte over the limit. Its bytes are not here either,
    // and the toast shows that the size is what the owner is told about.
    state->visit.briefcase.files.push_back({core::SecretString("big.bin"), std::nullopt, 67'108'865, 10});
    new_ui_scripts();
    // The second line of the argument is the item id: 10 picks big.bin and 9 picks a.txt.
    message("share-start", "send\n10");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Files up to 64 MB can be sent for now."});
    EXPECT_EQ(state->sharing.kind, ShareKind::None);
    message("share-start", "send\n9");
    EXPECT_EQ(state->sharing.kind, ShareKind::Send);
    EXPECT_EQ(state->sharing.file_name, "a.txt");
    ASSERT_TRUE(state->sharing.code);
    EXPECT_EQ(panel(state->sharing)["total"], 40);
    // Ends the offer, which is still waiting for a receiver that never comes.
    message("share-close");
}

}  // namespace
}  // namespace orva::desktop
