// ctest-labels: threads
// The other roads of a visit: refusal, lockout, the phone's own end, guest visits, a remembered
// phone, and the faults on the way (a full clutch, a damaged egg or pairing file, a phone that
// vanishes in the middle of a write).
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "phone/pairing_file.hpp"
#include "visit/session_events.hpp"
#include "app/state_push.hpp"
#include "support/phone_visit.hpp"
#include "visit/visit_stores.hpp"
#include "visit/wallet_writes.hpp"
#include "app/unix_time.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;
using nlohmann::json;

// Drives the desktop shell through visits that end early or go wrong, with a scripted phone on the
// other side, and checks both what the owner is shown and what stays on disk. A test gives the
// phone its list of steps, sends the shell UI messages such as "connect" or "go", and pumps the
// loop until the visit state reaches the expected point. A hold() step stops the phone until the
// test releases it, which fixes the order of events between the two sides. The state has to be
// pushed before ui_state() shows it, and new_toasts() gives only the toasts raised since its last
// call. The shared fixture also plants eggs in the clutch folder and counts the files there.
constexpr std::uint8_t kBookmarkClass = 1;
// Toast texts are compared whole, so a change of wording in the shell must be repeated here.
const std::string kApproved = "Approved. Your most important data arrives first.";
const std::string kClutchFull = "The clutch is full or unavailable: reconnect to save your changes.";

class VisitRoadTest : public PhoneVisitTest {
protected:
    // Brings a visit up to the point where the phone has approved and then plays `rest`. It also
    // returns when the visit has already ended as Anonymous or Lost, because a short script may
    // drop the link before the loop sees it live. A test that needs an open Wallet must therefore
    // check wallet_ready itself. The script is handed over before "connect", so the phone is ready
    // when the shell calls.
    void connect_and_approve(std::vector<PhoneStep> rest, bool guest = false) {
        phone_plays(approving(std::move(rest), 0, guest));
        message("ready");
        message("connect", phone_address());
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
        // Approving on the shell's side does not mean that the phone has reached its hold; waiting
        // for it makes the release meet a phone that is really stopped there.
        ASSERT_TRUE(phone().wait_held("approve"));
        phone().release();
        ASSERT_TRUE(pump_until([&] {
            return (state->visit.link_state == LinkState::Live && state->visit.wallet_ready) ||
                   state->visit.link_state == LinkState::Anonymous || state->visit.link_state == LinkState::Lost;
        }));
    }

    /// An egg of an earlier device identity, sealed to the test Wallet, put into the clutch.
    void plant_egg(std::uint64_t sequence, std::size_t payload_size, std::uint32_t item_id = 40) {
        // The entry is built by hand and sealed directly, without a visit, so the egg looks like
        // one left behind by an earlier run. The byte 0x42 is only filler: the tests that use this
        // care about size, sequence and item id, not content.
        core::JournalEntry entry;
        entry.name = core::SecretString("wallet/bookmarks");
        entry.payload = core::SecretBytes(payload_size, 0x42);
        entry.sequence = sequence;
        entry.item_id = item_id;
        entry.item_class = kBookmarkClass;
        auto egg = core::seal_entry_as_egg(entry, test_wallet_key(), earlier_identity, 24 * 3600, unix_now());
        ASSERT_TRUE(egg);
        // save_crumb() gives back an error if there is one, so false means that the egg was saved.
        ASSERT_FALSE(save_crumb(Clutch{clutch_path}, *egg, test_wallet_key()));
        // The file was written behind the shell's back, so the counts in the state must be read
        // again or egg_count would miss it.
        refresh_egg_stats(*state);
    }

    /// A visit in which exactly one egg (of item 40) is offered and hatches, then the owner leaves.
    void hatch_one_egg_and_leave() {
        // The acknowledgement names stream 1, result 0 and item 40. Result 0 means the egg
        // hatched, and the shell must then ask for item 40 again, since the phone's copy has
        // changed. In the other tests result 1 stands for an egg that was already applied and
        // result 2 for one that was refused.
        connect_and_approve({expect_kind<core::CrumbPush>("the one egg"), send(core::CrumbAck{1, 0, 40}),
                             expect(core::GetItem{1, 40}), send(core::ClassDone{255}), expect_kind<core::Bye>("close"),
                             send(core::Bye{0})});
        // The acknowledgement comes before ClassDone{255} in the script, so both conditions are
        // needed to know that the egg is settled and the Wallet is open.
        ASSERT_TRUE(pump_until([&] { return state->visit.eggs_hatched == 1 && state->visit.wallet_ready; }));
        message("go");
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
        EXPECT_TRUE(finish_phone().empty());
    }

    // Counts the files on disk, not the figure in the state, so it also sees eggs that the shell
    // does not offer. The folder must exist, as directory_iterator throws otherwise.
    std::size_t files_in_clutch() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(clutch_path)) ++n;
        return n;
    }

    // Compares whole lines; a line that merely contains the text does not count.
    bool has_error(const std::string& line) const {
        for (const auto& l : state->errors.lines())
            if (l == line) return true;
        return false;
    }

    // Made anew for each test and separate from the identity of the running visit, so planted eggs
    // come from a different device than the changes written during the test.
    core::DeviceIdentity earlier_identity = core::new_device_identity();
};

// One way for the phone to end the visit and what the owner must then see. The cases below fill
// the fields by position, so a new field belongs at the end or every case has to change. An empty
// `notice` means that the UI must show null, not an empty text.
struct EndingCase {
    std::string name;
    bool approve = false;
    std::uint8_t reason = 0;
    bool guest = false;
    std::string link;
    std::vector<std::string> toasts;
    std::optional<std::string> notice;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EndingCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

// Joins the visit helpers with the parameter interface, so the same body runs once per EndingCase.
class VisitEndingTest : public VisitRoadTest, public ::testing::WithParamInterface<EndingCase> {};

// Runs the same visit for each reason code and compares the link, toasts and notice. Codes 1 and 5
// come in place of an approval; codes 4 and 6 come after the Wallet has opened.
TEST_P(VisitEndingTest, EndsAsThePhoneSays) {
    const auto& c = GetParam();
    if (c.approve) {
        phone_plays(approving({send(core::ClassDone{255}), send(core::Bye{c.reason})}, 0, c.guest));
    } else {
        // The refusing phone stops at the same hold name as the approving one, so the steps below
        // serve both branches.
        phone_plays({expect_kind<core::HelloComputer>("hello"), hold("approve"), send(core::Bye{c.reason})});
    }
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    // Waits for the session to be gone as well as for the link state to move on, because the
    // checks that follow look at what is left after the cleanup.
    ASSERT_TRUE(pump_until([&] {
        return !state->has_session() && state->visit.link_state != LinkState::Approving &&
               state->visit.link_state != LinkState::Live;
    }));
    push_state(*state);
    auto ui = ui_state();
    EXPECT_EQ(ui["link"], c.link);
    // The toasts cover the whole visit in order. "EndedByOwner" must give the approval, then the
    // "All set" line, and no third toast, since the ending is told by the notice.
    EXPECT_EQ(new_toasts(), c.toasts);
    if (c.notice)
        EXPECT_EQ(ui["session"]["notice"], *c.notice);
    else
        EXPECT_TRUE(ui["session"]["notice"].is_null());
    EXPECT_TRUE(ui["sas"].is_null());
    // Holds for the guest case too: the time limit must go with the session or the next visit
    // would inherit it.
    EXPECT_FALSE(state->visit.guest_until);
    EXPECT_TRUE(finish_phone().empty());
}

// The last argument names each case from its `name` field, giving for example
// Endings/VisitEndingTest.EndsAsThePhoneSays/Refused. Those names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, VisitEndingTest,
    ::testing::Values(
        EndingCase{"Refused", false, 1, false, "anon", {"Your phone did not approve this computer."}, std::nullopt},
        EndingCase{"LockedOut",
                   false,
                   5,
                   false,
                   "anon",
                   {"Your phone is refusing new computers for a few minutes after several attempts that were not "
                    "approved."},
                   std::nullopt},
        EndingCase{"EndedByOwner",
                   true,
                   4,
                   false,
                   "anon",
                   {kApproved, "All set. Your Wallet is open (sign-ins ready in under 0.1 s)."},
                   "Your phone ended this session. This computer was wiped."},
        EndingCase{"GuestTimeUp",
                   true,
                   6,
                   true,
                   "anon",
                   {"Guest session: your logins and bookmarks, no files, for 30 minutes.",
                    "All set. Your Wallet is open (sign-ins ready in under 0.1 s)."},
                   "The guest session's time was up. This computer was wiped."}),
    [](const auto& info) { return info.param.name; });

// The owner's egg is planted first, so both halves can be seen in one visit: it must not go to the
// guest's phone, and a guest's change must not become a second egg.
TEST_F(VisitRoadTest, AGuestVisitGetsNoEggsAndSealsNone) {
    plant_egg(7, 100);
    connect_and_approve({send(core::ClassDone{255}), hold("drop"), drop()}, true);
    EXPECT_TRUE(state->visit.guest_until.has_value());
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    // The write is accepted although the link is lost: it waits in memory for a reconnection. It
    // therefore counts as pending and, having no egg, also as unsealed.
    auto written = wallet_write(*state, 40, kBookmarkClass, "wallet/bookmarks", core::as_bytes("guest"));
    EXPECT_TRUE(written.written);
    push_state(*state);
    auto ui = ui_state();
    EXPECT_EQ(pending_change_count(*state), 1u);
    EXPECT_EQ(unsealed_change_count(*state), 1u);
    EXPECT_EQ(state->eggs.egg_count, 1u);  // only the owner's earlier egg, which stays for the owner
    // Takes the phone's full report instead of finish_phone(), because the proof here is the
    // absence of a message among those received.
    auto report = phone().finish();
    for (const auto& m : report.received) EXPECT_FALSE(std::holds_alternative<core::CrumbPush>(m));
    auto toasts = new_toasts();
    // Only the last toast matters; the earlier ones belong to the guest approval.
    EXPECT_EQ(toasts.back(), "The link to your phone dropped. Guest session: reconnect to save your changes.");
}

// A refusal is final for this visit but not for the egg: it leaves eggs_in_flight without counting
// as hatched, and its file stays.
TEST_F(VisitRoadTest, ARefusedEggIsKeptUntilItExpires) {
    plant_egg(7, 100);
    connect_and_approve({expect_kind<core::CrumbPush>("the egg"), send(core::CrumbAck{1, 2, 0}),
                         send(core::ClassDone{255}), expect_kind<core::Bye>("close"), send(core::Bye{0})});
    ASSERT_TRUE(pump_until([&] { return state->visit.eggs_in_flight.empty() && state->visit.wallet_ready; }));
    EXPECT_EQ(files_in_clutch(), 1u);
    EXPECT_EQ(state->eggs.egg_count, 1u);
    EXPECT_EQ(state->visit.eggs_hatched, 0u);
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_TRUE(finish_phone().empty());
    // Counted again after the close, since leaving wipes the visit and must not take the refused
    // egg along.
    EXPECT_EQ(files_in_clutch(), 1u);
}

TEST_F(VisitRoadTest, EggsOfAnotherWalletAreNotOffered) {
    // An egg sealed to another Wallet (a guest's phone, a Portable drive) must not reach this one.
    core::PublicKey32 other;
    // Any key that differs from the test Wallet's will do. This egg is sealed and saved under the
    // same foreign key, so nothing but its owner sets it apart from a good one.
    other.fill(0x77);
    core::JournalEntry entry;
    entry.name = core::SecretString("wallet/bookmarks");
    entry.payload = core::SecretBytes(10, 1);
    entry.sequence = 3;
    entry.item_class = kBookmarkClass;
    auto egg = core::seal_entry_as_egg(entry, other, earlier_identity, 3600, unix_now());
    ASSERT_TRUE(egg);
    ASSERT_FALSE(save_crumb(Clutch{clutch_path}, *egg, other));
    plant_egg(1, 10);
    // Only this Wallet's egg goes: one CrumbPush, then the close.
    hatch_one_egg_and_leave();
    EXPECT_EQ(files_in_clutch(), 1u);  // the other Wallet's egg stays
}

// The eggs are planted as 2, 1, 10 and must arrive as 1, 2, 10. Planting out of order rules out
// order of creation, and the 10 rules out sorting the numbers as text, which would put it before
// 2.
TEST_F(VisitRoadTest, EarlierEggsReachThePhoneInTheOrderTheyWereMade) {
    plant_egg(2, 10, 41);
    plant_egg(1, 10, 40);
    plant_egg(10, 10, 42);
    std::vector<std::uint64_t> order;
    // `stream` is captured by value because the step runs long after this lambda has returned,
    // while `order` is captured by reference to collect the results. An empty string means the
    // step matched; any other text is the reason it did not.
    auto egg_step = [&](std::uint32_t stream) {
        return expect_that("egg", [&order, stream](const PhoneReceived& got) {
            auto* push = std::get_if<core::CrumbPush>(&got.message);
            if (!push || push->stream_id != stream) return std::string("not egg stream ") + std::to_string(stream);
            // The sequence fills bytes 16 to 23, so a shorter payload must be turned away before
            // it is read.
            if (got.payload.size() < 24) return std::string("short egg");
            std::uint64_t sequence = 0;
            // Reads the number with the high byte first. For sequence 10 the first seven bytes are
            // 0 and the last is 10, so the value stays 0 until the final round makes it 10.
            for (int i = 0; i < 8; ++i) sequence = sequence << 8 | got.payload[16 + i];
            order.push_back(sequence);
            return std::string();
        });
    };
    // The streams follow the sending order, so stream 1 carries item 40 (sequence 1), stream 2
    // item 41 and stream 3 item 42. Result 1 calls for no GetItem, unlike a fresh hatch.
    connect_and_approve({egg_step(1), egg_step(2), egg_step(3), send(core::CrumbAck{1, 1, 40}),
                         send(core::CrumbAck{2, 1, 41}), send(core::CrumbAck{3, 1, 42}), send(core::ClassDone{255}),
                         expect_kind<core::Bye>("close"), send(core::Bye{0})});
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready && state->visit.eggs_in_flight.empty(); }));
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_TRUE(finish_phone().empty());
    // Read only after finish_phone(), when the phone's steps no longer add to the list.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 10}));
    EXPECT_EQ(files_in_clutch(), 0u);  // already applied: their work is done
}

// The phone takes the change and drops the link without an EntryAck, so the shell cannot know
// whether it was applied. The change must stay pending and be sealed at the drop, with nothing
// left unsealed.
TEST_F(VisitRoadTest, ThePhoneVanishingMidWriteLeavesTheChangeSealed) {
    connect_and_approve({send(core::ClassDone{255}), expect_kind<core::JournalPush>("the change"), drop()});
    auto written = wallet_write(*state, 0, kBookmarkClass, "wallet/bookmarks", core::as_bytes("mine"));
    EXPECT_TRUE(written.written);
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    push_state(*state);
    auto ui = ui_state();
    EXPECT_EQ(pending_change_count(*state), 1u);
    EXPECT_EQ(state->eggs.egg_count, 1u);
    EXPECT_EQ(unsealed_change_count(*state), 0u);
    EXPECT_EQ(ui["link"], "lost");
}

TEST_F(VisitRoadTest, AFullClutchSaysSoAndKeepsTheChangeForThePhone) {
    // The payload is so large that even an egg for the four bytes written below no longer fits.
    plant_egg(1, 5'242'500);
    connect_and_approve({send(core::ClassDone{255}), hold("drop"), drop()});
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    // Throws away the toasts of the connection and the drop, so the next comparison sees only what
    // the write raises.
    new_toasts();
    auto written = wallet_write(*state, 40, kBookmarkClass, "wallet/bookmarks", core::as_bytes("kept"));
    // A failed seal does not fail the write: the change is still held for the phone, and the toast
    // tells the owner that reconnecting is the way to save it.
    EXPECT_TRUE(written.written);
    EXPECT_EQ(new_toasts(), std::vector<std::string>{kClutchFull});
    EXPECT_TRUE(has_error("a change could not be sealed as an egg: crumb storage is full"));
    push_state(*state);
    auto ui = ui_state();
    EXPECT_EQ(pending_change_count(*state), 1u);
    EXPECT_EQ(unsealed_change_count(*state), 1u);
}

TEST_F(VisitRoadTest, AClutchThatCannotBeWrittenSaysSo) {
    // A clutch that cannot take a file, as on a full disk.
    std::ofstream(root / "not-a-folder") << "x";
    // The parent is a plain file, so no folder can be made below it, whatever rights the user has.
    // The clutch is swapped before the visit starts, so the whole visit runs with it.
    state->eggs.clutch = Clutch{root / "not-a-folder" / "crumbs"};
    connect_and_approve({send(core::ClassDone{255}), hold("drop"), drop()});
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    new_toasts();
    EXPECT_TRUE(wallet_write(*state, 40, kBookmarkClass, "wallet/bookmarks", core::as_bytes("kept")).written);
    EXPECT_EQ(new_toasts(), std::vector<std::string>{kClutchFull});
    EXPECT_TRUE(has_error("a change could not be sealed as an egg: could not save the crumb"));
    // As with the full clutch, the change remains pending even though no egg could be made.
    EXPECT_EQ(pending_change_count(*state), 1u);
}

TEST_F(VisitRoadTest, ADamagedEggFileIsNotOfferedAndTheOthersStillHatch) {
    plant_egg(1, 10);
    // The name is well formed, with this Wallet's key tag and the next sequence, so only the
    // content gives the damage away.
    auto damaged = clutch_path / crumb_file_name(earlier_identity.device_id, 2, egg_key_tag(test_wallet_key()));
    std::ofstream(damaged, std::ios::binary) << std::string(300, '\x5a');
    // The script allows exactly one CrumbPush before the close, so offering the damaged file as
    // well would break it.
    hatch_one_egg_and_leave();
}

TEST_F(VisitRoadTest, ARememberedPhoneIsRecognisedAtTheNextStart) {
    message("ready");
    // Sent before the connection, so the choice is already made when the phone is approved and the
    // pairing file gets written.
    message("remember", "1");
    connect_and_approve({send(core::ClassDone{255}), expect_kind<core::Bye>("close"), send(core::Bye{0})});
    EXPECT_TRUE(std::filesystem::exists(pairing_path));
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_TRUE(finish_phone().empty());

    // The next start: the same computer key, the phone pinned, no code needed to recognise it.
    auto computer_key = state->phone.link_identity->public_key;
    // Stands in for a restart: the state is built anew and the stores are opened on the same
    // paths, so whatever is known afterwards came from disk.
    state.reset();
    start();
    open_visit_stores(*state, protector, pairing_path, Clutch{clutch_path});
    EXPECT_TRUE(state->phone.remember_pairing);
    ASSERT_TRUE(state->phone.pinned_phone_key);
    EXPECT_EQ(*state->phone.pinned_phone_key, phone_identity.public_key);
    EXPECT_EQ(state->phone.link_identity->public_key, computer_key);
    phone_plays(approving({send(core::ClassDone{255}), expect_kind<core::Bye>("close"), send(core::Bye{0})}));
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    push_state(*state);
    // Being recognised does not replace approval: the link still stops at Approving and the phone
    // still has to be released.
    EXPECT_TRUE(ui_state()["pair"]["recognized"]);
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_TRUE(finish_phone().empty());
}

TEST_F(VisitRoadTest, AChangedPhoneKeyIsRefused) {
    // The optional must hold a key before it can be filled. The result differs from the scripted
    // phone's key, as if another device answered at the address.
    state->phone.pinned_phone_key = core::PublicKey32{};
    state->phone.pinned_phone_key->fill(0x99);
    phone_plays({expect_kind<core::HelloComputer>("never sent")});
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    push_state(*state);
    auto ui = ui_state();
    EXPECT_TRUE(ui["pair"]["mismatch"]);
    EXPECT_EQ(new_toasts(),
              std::vector<std::string>{"Could not connect: rejected: this is not the phone you paired with"});
    // The one place where a script that was not played out is the wanted result: the key is
    // checked before the Hello, so the phone's first step stays unmet.
    EXPECT_FALSE(finish_phone().empty());  // the phone never got a Hello
}

TEST_F(VisitRoadTest, ADamagedPairingFileStartsAsIfNoPhoneWereRemembered) {
    // No visit has run yet to make the folder, and an ofstream does not create one.
    std::filesystem::create_directories(pairing_path.parent_path());
    std::ofstream(pairing_path, std::ios::binary) << std::string(140, '\x01');
    state.reset();
    start();
    open_visit_stores(*state, protector, pairing_path, Clutch{clutch_path});
    EXPECT_FALSE(state->phone.remember_pairing);
    EXPECT_FALSE(state->phone.pinned_phone_key);
    // A damaged file must still leave the computer with a link identity, or it could not connect
    // to any phone.
    ASSERT_TRUE(state->phone.link_identity);
}

TEST_F(VisitRoadTest, TheLongCodeIsOfferedWhenAsked) {
    // Compares the whole Hello, not just its kind; the last flag asks for the long code. The
    // script is built from the current device identity, so that identity must not change between
    // here and the connection.
    phone_plays({expect(core::HelloComputer{state->visit.device_identity.device_id,
                                            state->visit.device_identity.signing_key.public_key, false, true}),
                 hold("approve"), send(core::Bye{1})});
    message("ready");
    message("long-code", "1");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.comparison_code.has_value(); }));
    // Ten characters, against six in a visit that did not ask for the long code.
    EXPECT_EQ(state->visit.comparison_code->size(), 10u);
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_TRUE(finish_phone().empty());
}

// The wipe has a generation number of its own. With the clear at 3, the answer for 2 is ignored
// and only the answer for 3 lowers the flag, although "cancel" has raised the link generation in
// between. Tying the flag to the link generation would leave it up for good and block every later
// connection.
TEST_F(VisitRoadTest, TheWipeFlagFollowsItsOwnClearNotTheLinkGeneration) {
    message("ready");
    state->views.clearing_browsing_data = true;
    state->views.clear_generation = 3;
    message("cancel");  // raises the link generation while the clear runs
    message("connect", phone_address());
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"Finishing the wipe of the last session. Try again in a moment."});
    queue->post(event::BrowsingDataCleared{2, true});  // an older clear's answer
    handle_posted();
    EXPECT_TRUE(state->views.clearing_browsing_data);
    queue->post(event::BrowsingDataCleared{3, true});
    handle_posted();
    EXPECT_FALSE(state->views.clearing_browsing_data);
}

// Without a visit there is nowhere to keep a change, so the write is turned down quietly: no error
// line and nothing pending.
TEST_F(VisitRoadTest, AWriteWithNoVisitIsNotWritten) {
    auto errors_before = state->errors.lines().size();
    auto outcome = wallet_write(*state, 0, kBookmarkClass, "wallet/bookmarks", core::as_bytes("x"));
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(state->errors.lines().size(), errors_before);
    EXPECT_EQ(pending_change_count(*state), 0u);
}

TEST_F(VisitRoadTest, CancelWhileApprovingDropsTheSession) {
    phone_plays({expect_kind<core::HelloComputer>("hello"), hold("approve")});
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->has_session(); }));
    message("cancel");
    // Checked without pumping, so "cancel" must drop the session before it returns.
    EXPECT_FALSE(state->has_session());
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    EXPECT_FALSE(state->visit.comparison_code);
    // The phone is still stopped at its hold; releasing it lets its script come to an end.
    phone().release();
}

}  // namespace
}  // namespace orva::desktop::test

namespace orva::desktop::test {
namespace {

// With "strict" on, a change made on a lost link gets no egg, so it lives only in memory. Leaving
// then loses it, and the notice must give the number lost, here 1.
TEST_F(VisitRoadTest, LeavingWithChangesThatHaveNoEggSaysTheyWereNotSaved) {
    message("ready");
    message("strict", "1");
    connect_and_approve({send(core::ClassDone{255}), hold("drop"), drop()});
    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    EXPECT_TRUE(wallet_write(*state, 40, kBookmarkClass, "wallet/bookmarks", core::as_bytes("only here")).written);
    EXPECT_EQ(state->eggs.egg_count, 0u);
    message("go");
    // Leaving a lost link needs no answer from the phone, so the state is checked straight after
    // the message.
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    push_state(*state);
    EXPECT_EQ(ui_state()["session"]["notice"],
              "1 change(s) made while the link to your phone was down were not saved.");
}

}  // namespace
}  // namespace orva::desktop::test

namespace orva::desktop::test {
namespace {

// The idle time is a local number read through the callback, so minutes pass without waiting. The
// limit is 15 minutes (900 s) and the warning starts at 840 s: 839 shows nothing, 840 warns, 10
// clears the warning and 900 closes the visit.
TEST_F(VisitRoadTest, TheIdleLimitWarnsAMinuteBeforeAndThenClosesTheVisit) {
    std::uint64_t idle = 0;
    state->idle_seconds = [&] { return idle; };
    connect_and_approve({send(core::ClassDone{255}), expect_kind<core::Bye>("close"), send(core::Bye{0})});
    // connect_and_approve() also returns for a lost or ended visit, and the idle limit needs an
    // open one.
    ASSERT_TRUE(state->visit.wallet_ready);
    idle = 14 * 60 - 1;
    on_tick(*state, control);
    EXPECT_FALSE(state->visit.idle_warning_shown);
    idle = 14 * 60;
    on_tick(*state, control);
    EXPECT_TRUE(state->visit.idle_warning_shown);
    // Read without push_state(), so the tick itself must have sent the warning to the UI.
    EXPECT_EQ(ui_state()["session"]["attention"]["text"],
              "Your Wallet closes in a minute: this computer has not been used for a while.");
    idle = 10;  // input in between clears the warning
    on_tick(*state, control);
    EXPECT_FALSE(state->visit.idle_warning_shown);
    idle = 15 * 60;
    // Pumped instead of ticked once, because the close is an exchange: the shell sends Bye and the
    // phone answers with its own.
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    EXPECT_EQ(state->notice,
              "Your Wallet closed after 15 minutes without use. Nothing readable is left on this computer.");
    EXPECT_TRUE(finish_phone().empty());
}

}  // namespace
}  // namespace orva::desktop::test
