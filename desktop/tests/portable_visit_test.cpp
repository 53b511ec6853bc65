// The Portable drive in the shell: the commands' refusals, a drive made and then opened and
// browsed like a phone's Wallet through the in-process service, the phone's key for a drive kept
// only by the Wallet the drive was made from, an opened drive that never takes over a visit
// under way, and a close that waits for a make.
#include "phone/portable_visit.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/event_handler.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "commands/portable_commands.hpp"
#include "crypto/keys.hpp"
#include "phone/phone_connect.hpp"
#include "phone/portable_workers.hpp"
#include "support/fake_writer.hpp"
#include "support/process.hpp"
#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"
#include "visit/session_events.hpp"
#include "visit/wallet_writes.hpp"
#include "wallet/portable.hpp"
#include "wallet/records.hpp"
#include "wallet/vault.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "correct horse battery";

/// A Wallet held in memory with two bookmarks, served in this process as a phone is.
core::CarryOnService start_memory_phone() {
    // The same key writes the item, saves the vault and starts the service. All three must agree,
    // or the service could not read the bookmarks it is to serve.
    core::WalletKey key = core::random_key32();
    auto vault = core::vault_new_in_memory();
    std::vector<core::BookmarkEntry> bookmarks;
    bookmarks.push_back({core::SecretString("Debian"), core::SecretString("https://www.debian.org/")});
    bookmarks.push_back({core::SecretString("Wikipedia"), core::SecretString("https://www.wikipedia.org/")});
    auto encoded = core::encode_bookmarks(bookmarks);
    EXPECT_TRUE(encoded);
    EXPECT_TRUE(core::vault_put(vault, key, 1, 1, "wallet/bookmarks",
                                core::ByteView(encoded->data(), encoded->size())));
    EXPECT_TRUE(core::vault_save(vault, key));
    // The vault moves into the service, so nothing here may use it afterwards. A failed start is
    // recorded by the check below and comes back as null, which callers test with ASSERT_TRUE
    // before they visit.
    auto service = core::start_carry_on_service(std::move(vault), key, *core::new_link_identity(), {});
    EXPECT_TRUE(service);
    return service ? *service : nullptr;
}

// Fixture for the drive tests. It builds a small copy of the kernel's mount table and device tree
// under `root`, points the drive lister at them, and offers helpers that play the event loop by
// hand. Worker threads and in-process services only post events; nothing in `state` moves on until
// a helper or a test handles them.
class PortableShell : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        message("ready");
        stick = root / "stick";
        fixed = root / "fixed";
        fs::create_directories(stick);
        fs::create_directories(fixed);
        // The stick is a partition of a disk the kernel marks removable; "fixed" is a folder
        // on no removable disk.
        auto disk = root / "sys/devices/pci/block/sdb";
        // The partition's folder lies inside the disk's folder, as in the kernel's tree.
        // `removable` is written on the disk and `partition` on sdb1, so the flag for sdb1 has to
        // be found one folder up.
        fs::create_directories(disk / "sdb1");
        std::ofstream(disk / "removable") << "1\n";
        std::ofstream(disk / "sdb1/partition") << "1\n";
        fs::create_directories(root / "sys/dev/block");
        // The kernel names block devices by number here and links each to its real folder. Through
        // the link, 8:17 leads to sdb1, and its parent is the disk holding the flag.
        fs::create_directory_symlink(disk / "sdb1", root / "sys/dev/block/8:17");
        // One mountinfo line: the third field, 8:17, is the device number and must match the
        // link's name above; the fifth is the mount point, here the stick. The temporary stream
        // closes at the end of the statement, so the text is on disk before the lister reads it.
        std::ofstream(root / "mountinfo") << "37 1 8:17 / " << stick.string() << " rw - vfat /dev/sdb1 rw\n";
        // With a zero interval a changed mount table counts at once; the plug-in test rewrites the
        // table and expects the very next tick to show it.
        state->drives = DriveLister({root / "mountinfo", root / "sys"}, std::chrono::milliseconds(0));
    }
    void TearDown() override {
        // The session goes before the services it talks to.
        if (state) state->visit.session.reset();
        ShellTest::TearDown();
    }

    /// Handles posted events and ticks until `done` holds; false after 20 seconds.
    bool pump_until(const std::function<bool()>& done) {
        // The steady clock keeps the limit right even if the system time is changed during a run.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            // Each round handles the posted events, then ticks, then asks `done`. So at least one
            // round runs even when `done` already holds, and the condition is judged after the
            // handlers have changed the state, never halfway through.
            handle_posted();
            on_tick(*state, control);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Gives the toasts shown since the scripts were last taken, and uses them up. A bare
    // `toasts()` in a test therefore throws away earlier messages so that the next comparison sees
    // just its own step. Scripts that are not toasts are dropped too.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& script : new_ui_scripts())
            if (auto toast = toast_english(script)) out.push_back(*toast);
        return out;
    }
    // Both parts are needed: a link can be live while the Wallet's items are still arriving.
    bool wallet_open() const { return state->visit.link_state == LinkState::Live && state->visit.wallet_ready; }
    /// A visit with the Wallet in `phone`, over the in-process pipe, until the Wallet is ready.
    void visit(const core::CarryOnService& phone) {
        // The generation and the link state are set before the attempt is built from `state`, so
        // that the attempt belongs to this visit and not to the one before.
        state->phone.link_generation += 1;
        state->visit.link_state = LinkState::Connecting;
        portable_session_thread(phone, connect_attempt_for(*state));
        // A fatal failure here ends this helper, not the test that called it; the test's next
        // checks then show what was missing.
        ASSERT_TRUE(pump_until([&] { return wallet_open(); }));
    }
    /// Makes a drive with the worker itself, as "portable-make" would have.
    std::string make_drive(const fs::path& drive, std::string_view passphrase, const core::Key32& phone_key) {
        // Runs the worker on the test's own thread, so the drive is complete on return. The check
        // that the folder is a listed drive belongs to the command, which is why tests can also
        // make drives in plain folders here. An empty passphrase makes a drive that opens with
        // `phone_key` alone.
        PortableMakeJob job;
        job.events = UserEventSender(queue);
        job.passphrase = core::SecretString(passphrase);
        job.drive = drive;
        job.phone_key = phone_key;
        portable_make_thread(std::move(job));
        // The visit's own events may come in meanwhile: they are handled as the loop would.
        std::optional<std::string> drive_id;
        // PortableMade is held back and not handled: its handler would show a toast and decide
        // where the key goes, which some tests want to start themselves with their own
        // `portable_making`. A second report, or a failed one, is recorded as a test failure.
        for (auto& e : posted()) {
            if (auto* made = std::get_if<event::PortableMade>(&e)) {
                EXPECT_FALSE(drive_id);
                EXPECT_TRUE(made->drive_id);
                drive_id = made->drive_id.value_or("");
            } else {
                on_user_event(*state, std::move(e), control);
            }
        }
        EXPECT_TRUE(drive_id);
        // After a failure this is an empty id, so the caller goes on without an exception.
        return drive_id.value_or("");
    }

    fs::path stick, fixed;
};

// Paths are compared by whole parts, with trailing and doubled slashes ignored. Parent steps are
// not folded: "/media/owner/CARD/../STICK" would lead to a listed drive and is still refused.
// "STICKS" shows that a shared beginning is not enough, and "STICK/sub" that a folder on a drive
// is not the drive.
TEST(PortableDrives, ADriveIsKnownOnlyWhenItsPathIsAListedDrive) {
    // The second entry ends in a slash on purpose: it must match "/media/owner/CARD", so the
    // listed side is evened out as well as the asked one.
    const std::vector<std::string> drives = {"/media/owner/STICK", "/media/owner/CARD/"};
    struct Case {
        std::string_view drive;
        bool known;
    };
    for (auto [drive, known] : std::initializer_list<Case>{{"/media/owner/STICK", true},
                                                           {"/media/owner/STICK/", true},
                                                           {"/media/owner/CARD", true},
                                                           {"/media/owner//STICK", true},
                                                           {"/media/owner/STICK/..", false},
                                                           {"/media/owner/CARD/../STICK", false},
                                                           {"/media/owner", false},
                                                           {"/media/owner/STICKS", false},
                                                           {"/media/owner/STICK/sub", false},
                                                           {"", false}})
        EXPECT_EQ(is_known_portable_drive(drive, drives), known) << drive;
}

// The argument of "portable-make" is four lines: the drive, the passphrase, 1 to let the phone
// open it, 1 to copy the Wallet. So "\n\n1\n0" after the drive means no passphrase, phone yes,
// copy no. Lines left out count as not chosen: the drive alone gets the same answer as an empty
// passphrase with two zeros. A folder that is no listed drive is refused without a toast.
TEST_F(PortableShell, CommandsThatCannotGoOnSayWhyOrDoNothing) {
    struct Case {
        std::string command, argument;
        std::vector<std::string> toasts;
    };
    const std::string s = stick.string();
    for (const auto& c : std::vector<Case>{
             {"portable-make", fixed.string() + "\n" + std::string(kPassphrase) + "\n0\n0", {}},
             {"portable-make",
              s + "\n\n1\n0",
              {"Open your Wallet from your phone first to let it open the drive or to copy your Wallet."}},
             {"portable-make",
              s + "\n" + std::string(kPassphrase) + "\n0\n1",
              {"Open your Wallet from your phone first to let it open the drive or to copy your Wallet."}},
             {"portable-make", s + "\n\n0\n0", {"Choose a passphrase, your phone, or both."}},
             {"portable-make", s, {"Choose a passphrase, your phone, or both."}},
             {"portable-open", fixed.string() + "\n" + std::string(kPassphrase), {}},
             {"portable-open-phone", s, {}},  // no Portable on it
         }) {
        message(c.command, c.argument);
        EXPECT_EQ(toasts(), c.toasts) << c.command << " " << c.argument;
        // A refusal must leave the busy flag down, or later drive commands would be turned away.
        EXPECT_FALSE(state->portable_busy) << c.command << " " << c.argument;
    }
    // Now there is a Portable on the stick that needs a phone's key, but no visit has listed one,
    // so the command gets as far as a toast where the table's last case stayed silent.
    make_drive(stick, "", core::random_key32());
    message("portable-open-phone", s);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Your phone has no key for this drive."});
}

TEST_F(PortableShell, ADriveMadeWithAPassphraseOpensAndIsServedLikeAPhone) {
    // Remembering is switched on with nothing pinned, the state in which a new peer could be
    // pinned. That gives the checks on the pinned key and the pairing file further down something
    // to catch.
    state->phone.remember_pairing = true;  // and no phone pinned yet
    message("portable-make", stick.string() + "\n" + std::string(kPassphrase) + "\n0\n0");
    // The flag goes up inside the command, before the worker has reported anything; this is what
    // turns the next command away.
    EXPECT_TRUE(state->portable_busy);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Making your Orva Portable…"});
    // A second job waits for the first.
    message("portable-open", stick.string() + "\n" + std::string(kPassphrase));
    ASSERT_TRUE(pump_until([&] { return !state->portable_busy; }));
    // The open sent during the make left no toast and, as the next check shows, no session: it was
    // dropped, not queued, and has to be sent again.
    EXPECT_EQ(toasts(), std::vector<std::string>{"Your Orva Portable is ready."});
    EXPECT_FALSE(state->has_session());

    message("portable-open", stick.string() + "\n" + std::string(kPassphrase));
    EXPECT_TRUE(state->portable_busy);
    ASSERT_TRUE(pump_until([&] { return wallet_open(); }));
    EXPECT_FALSE(state->portable_busy);
    ASSERT_TRUE(state->visit.portable);
    EXPECT_EQ(state->visit.portable->drive, stick.string());
    EXPECT_EQ(state->visit.peer_label, "your Orva Portable (" + stick.string() + ")");
    // The drive's service is no phone: it is never remembered as the owner's.
    EXPECT_FALSE(state->phone.pinned_phone_key);
    EXPECT_FALSE(fs::exists(root / "pairing"));

    // While the drive's Wallet is open, another drive does not open over it.
    message("portable-open", stick.string() + "\n" + std::string(kPassphrase));
    // The command returned before starting a worker, as the flag would otherwise be up.
    EXPECT_FALSE(state->portable_busy);

    // The reset also starts clearing the browsing data, which takes later rounds to finish. The
    // test waits for that before it opens the drive a second time.
    reset_after_session(*state);
    EXPECT_FALSE(state->visit.portable);

    // The drive opens again: its Wallet and the rollback record beside it agree.
    ASSERT_TRUE(pump_until([&] { return !state->views.clearing_browsing_data; }));
    message("portable-open", stick.string() + "\n" + std::string(kPassphrase));
    ASSERT_TRUE(pump_until([&] { return state->visit.portable && wallet_open(); })) << testing::PrintToString(toasts());
    EXPECT_TRUE(fs::exists(core::portable_folder(stick) / "vault.ctr"));
}

TEST_F(PortableShell, AWrongPassphraseIsSaidAndOpensNothing) {
    make_drive(stick, kPassphrase, core::random_key32());
    message("portable-open", stick.string() + "\nnot the passphrase");
    // The passphrase is checked by a worker, so the answer comes as an event; the flag falls when
    // that event is handled.
    ASSERT_TRUE(pump_until([&] { return !state->portable_busy; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{"Could not open the drive: the passphrase is not right"});
    EXPECT_FALSE(state->visit.portable);
    // Still anonymous: a failed unlock must stop before any connection is begun.
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
}

// The owner makes a drive from the phone's Wallet, copying it and letting the phone open the
// drive; the next visit sees the drive's key item and opens the drive with it.
TEST_F(PortableShell, ADriveMadeFromThePhoneOpensWithThePhonesKey) {
    // Nothing but `state` is shared between the two visits below; the key item has to survive in
    // this phone's Wallet, which is why both visits use the same service.
    auto phone = start_memory_phone();
    ASSERT_TRUE(phone);
    visit(phone);
    ASSERT_EQ(state->visit.items.bookmarks.size(), 2u);
    toasts();
    message("portable-make", stick.string() + "\n\n1\n1");
    ASSERT_TRUE(pump_until([&] { return !state->portable_busy; }));
    const std::vector<std::string> made = {"Making your Orva Portable…",
                                           "Your Orva Portable is ready. Your phone keeps its key."};
    EXPECT_EQ(toasts(), made);
    auto drive_id = core::portable_drive_id(stick);
    ASSERT_TRUE(drive_id);
    // The key is written to the phone as a change that waits for its acknowledgement. Resetting
    // before that could end the visit with the key not yet kept, and the next visit would not list
    // it.
    ASSERT_TRUE(pump_until([&] { return state->visit.awaiting_ack.empty(); }));

    // The next visit: the phone lists the key item, and the drive opens with it.
    reset_after_session(*state);
    visit(phone);
    ASSERT_TRUE(state->visit.items.portable_records.contains(*drive_id));
    message("portable-open-phone", stick.string());
    // The command has just asked the phone for the item and noted which request and drive it
    // belongs to. The bytes come later as an event, and this note is how they are recognised.
    ASSERT_TRUE(state->visit.portable_key_read);
    toasts();
    // The phone's visit is left as the owner leaves it, then the drive's begins.
    ASSERT_TRUE(pump_until([&] { return state->visit.portable && wallet_open(); }));
    auto shown = toasts();
    // The toast is searched for and not compared with the whole list, since the change from one
    // visit to the other may show other toasts too.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Closing your phone's session, then opening your Orva Portable…"),
              shown.end());
    // The copied bookmarks arrive from the drive as they did from the phone.
    EXPECT_EQ(state->visit.items.bookmarks.size(), 2u);
    EXPECT_EQ(state->visit.peer_label, "your Orva Portable (" + stick.string() + ")");
}

TEST_F(PortableShell, AKeyFromThePhoneThatDoesNotFitTheDriveOpensNothing) {
    make_drive(stick, "", core::random_key32());
    auto drive_id = core::portable_drive_id(stick);
    ASSERT_TRUE(drive_id);
    state->visit.portable_key_read = PortableKeyRead{7, stick.string(), *drive_id};
    struct Case {
        std::string name;
        core::SecretBytes bytes;
    };
    // A well-formed record for this very drive that holds a different key. It passes the reading
    // of the record and must fail at the unlocking, while the other case fails at the reading.
    auto other_key = core::portable_phone_record(*drive_id, core::random_key32());
    ASSERT_TRUE(other_key);
    for (auto& c :
         std::vector<Case>{{"not a record", core::SecretBytes(53, 0x41)}, {"another phone key", other_key->record}}) {
        SCOPED_TRACE(c.name);
        state->visit.portable_key_read = PortableKeyRead{7, stick.string(), *drive_id};
        core::session_event::RangeArrived range;
        range.bytes = c.bytes;
        range.request_id = 7;
        // True means the range was the awaited one and is used up, even though its content is no
        // good. The note is cleared with it, so the owner can try again.
        EXPECT_TRUE(take_portable_key_range(*state, range));
        EXPECT_FALSE(state->visit.portable_key_read);
        EXPECT_FALSE(state->portable_after_clear);
        auto shown = toasts();
        ASSERT_EQ(shown.size(), 1u);
        // Only the beginning is compared, because the reason after it differs with the step that
        // failed.
        EXPECT_TRUE(shown[0].starts_with("Could not open the drive: ")) << shown[0];
    }
    // A range of another request is not the key's.
    state->visit.portable_key_read = PortableKeyRead{7, stick.string(), *drive_id};
    core::session_event::RangeArrived other;
    other.request_id = 8;
    // The note waits for request 7 and this range answers 8, so it is left to others and the note
    // stays for the real answer.
    EXPECT_FALSE(take_portable_key_range(*state, other));
    EXPECT_TRUE(state->visit.portable_key_read);
}

TEST_F(PortableShell, AMakeNeedsTheWholeWalletBeforeItCopiesIt) {
    auto phone = start_memory_phone();
    ASSERT_TRUE(phone);
    visit(phone);
    toasts();
    // The link stays live, so this one flag decides the outcome: a copy made now could miss items.
    state->visit.wallet_ready = false;  // the phone has not sent everything yet
    message("portable-make", stick.string() + "\n" + std::string(kPassphrase) + "\n0\n1");
    EXPECT_EQ(toasts(), std::vector<std::string>{
                            "Open your Wallet from your phone first to let it open the drive or to copy your Wallet."});
    EXPECT_FALSE(state->portable_busy);
    // The refusal comes before the worker runs, so not even the Portable's folder is made.
    EXPECT_FALSE(fs::exists(core::portable_folder(stick)));
}

// Where the drive's key goes when the make reports: only into a non-guest session of the
// Wallet the drive was made from. Otherwise a drive with a passphrase says so, and a drive only
// the phone could open is removed.
TEST_F(PortableShell, ThePhoneKeyGoesOnlyIntoTheWalletTheDriveWasMadeFrom) {
    auto phone = start_memory_phone();
    ASSERT_TRUE(phone);
    visit(phone);
    // This key tells Wallets apart: the handler compares it with the one stored in
    // `portable_making` when the make began.
    const auto wallet = *state->visit.egg_key;
    // Installed after the visit is up; from here on writes to the Wallet land in `puts`, and
    // `route` sets the answer the handler gets.
    FakeWriter writer;
    writer.install(*state);

    // The first four flags set the scene, `kept` says whether the key reaches the phone's Wallet,
    // and `toast` is what the owner reads. A drive can stay without its key being kept: the third
    // case has `kept` false but a passphrase, so the drive is still of use.
    struct Case {
        std::string name;
        bool same_wallet, guest, writer_refuses, with_passphrase;
        bool kept;
        std::string toast;
    };
    const std::string kept = "Your Orva Portable is ready. Your phone keeps its key.";
    const std::string unkept =
        "Your Orva Portable is ready, but your phone could not keep its key: open it with its passphrase.";
    const std::string removed =
        "Your phone could not keep the drive's key and the drive has no passphrase, so nothing could open it: the "
        "Orva Portable was removed.";
    int number = 0;
    for (const auto& c : std::vector<Case>{
             {"that Wallet", true, false, false, false, true, kept},
             {"another Wallet, phone only", false, false, false, false, false, removed},
             {"another Wallet, with a passphrase", false, false, false, true, false, unkept},
             {"a guest session", true, true, false, false, false, removed},
             {"the write refused", true, false, true, false, false, removed},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, drive-1 to drive-5, because a drive that already has a
        // Portable refuses another make.
        auto drive = root / ("drive-" + std::to_string(++number));
        fs::create_directories(drive);
        auto phone_key = core::random_key32();
        auto drive_id = make_drive(drive, c.with_passphrase ? kPassphrase : "", phone_key);
        writer.puts.clear();
        // No route at all stands for a refused write; Sent is an accepted one.
        writer.route = c.writer_refuses ? std::nullopt : std::optional(WriteRoute::Sent);
        if (c.guest) state->visit.guest_until = now + std::chrono::minutes(30);
        auto from = c.same_wallet ? wallet : core::PublicKey32{};
        // `make_drive` went round the command, so what the command would have left behind is set
        // by hand: the busy flag and the note of the drive, its passphrase and its Wallet.
        state->portable_busy = true;
        state->portable_making = PortableMaking{drive.string(), c.with_passphrase, from};
        toasts();
        on_user_event(*state, event::PortableMade{drive_id, phone_key}, control);
        // Taken back at once, or the cases that follow would count as guest sessions too.
        state->visit.guest_until.reset();

        EXPECT_EQ(toasts(), std::vector<std::string>{c.toast});
        EXPECT_FALSE(state->portable_busy);
        EXPECT_FALSE(state->portable_making);
        if (c.kept) {
            ASSERT_EQ(writer.puts.size(), 1u);
            EXPECT_EQ(writer.puts[0].name, "portable/" + drive_id);
            EXPECT_EQ(writer.puts[0].item_class, 5);
            EXPECT_EQ(writer.puts[0].item_id, 0u);
            // The payload is read back with the drive's id and must give the very key the drive
            // was made with; a later visit opens the drive from this item.
            auto key = core::read_portable_phone_record(drive_id, writer.puts[0].payload);
            ASSERT_TRUE(key);
            EXPECT_TRUE(*key == phone_key);
        } else if (!c.writer_refuses) {
            EXPECT_TRUE(writer.puts.empty());
        }
        // The folder goes only along with the `removed` toast. A drive with a passphrase stays
        // even when its key was not kept, since removing it would lose a drive the owner can still
        // open.
        EXPECT_EQ(fs::exists(core::portable_folder(drive)), c.toast != removed);
    }

    // With the link gone there is no session to keep the key.
    auto drive = root / "drive-lost";
    fs::create_directories(drive);
    auto phone_key = core::random_key32();
    auto drive_id = make_drive(drive, kPassphrase, phone_key);
    state->visit.session.reset();
    state->visit.link_state = LinkState::Lost;
    writer.puts.clear();
    // The writer would accept a write and the Wallet matches, so the lost link is the one reason
    // left for `puts` to stay empty.
    writer.route = WriteRoute::Sealed;
    state->portable_making = PortableMaking{drive.string(), true, wallet};
    toasts();
    on_user_event(*state, event::PortableMade{drive_id, phone_key}, control);
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_EQ(toasts(), std::vector<std::string>{unkept});
}

TEST_F(PortableShell, AFailedMakeSaysWhyWithoutTheRejectedMark) {
    state->portable_busy = true;
    // No Wallet is noted, as for a make without a visit. The error "rejected: this drive already
    // has…" loses its "rejected: " mark and follows "Could not make the Orva Portable: " in the
    // toast.
    state->portable_making = PortableMaking{stick.string(), true, std::nullopt};
    on_user_event(*state, event::PortableMade{std::unexpected("rejected: this drive already has a Orva Portable"), {}},
                  control);
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Could not make the Orva Portable: this drive already has a Orva Portable"});
    EXPECT_FALSE(state->portable_busy);
}

// A visit started, or approved and then lost, while the passphrase was checked: the drive's
// session never takes that visit's Outbox or its approval.
TEST_F(PortableShell, AnOpenedDriveEndsTheVisitUnderWayFirst) {
    make_drive(stick, kPassphrase, core::random_key32());
    // Unlocked once up front; both rounds hand the result to the handler as the worker's event
    // would.
    auto unlocked = core::unlock_portable_with_passphrase(stick, kPassphrase);
    ASSERT_TRUE(unlocked);
    auto phone = start_memory_phone();
    ASSERT_TRUE(phone);
    state->phone.remember_pairing = true;  // the phone's pin outlives its visit

    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "a phone's session started meanwhile" : "the link was lost meanwhile");
        if (live) {
            visit(phone);
        } else {
            state->visit.link_state = LinkState::Lost;
            // Without a session, an approval left from the lost visit is still there to be taken
            // over by mistake.
            state->visit.approved_at = now;
        }
        // Kept to compare with later: the drive's visit must have an Outbox of its own.
        auto visit_outbox = state->visit.outbox;
        {
            std::lock_guard lock(visit_outbox->mutex);
            // One change that was never sent. If the drive's session took over this Outbox, the
            // change would be written to the wrong Wallet; the count of pending changes below must
            // be 0. The lock ends with the block, before the events are pumped.
            ASSERT_TRUE(core::journal_append(visit_outbox->journal, false, 0, 1, "wallet/theme", core::as_bytes("x")));
        }
        const auto pinned = state->phone.pinned_phone_key;
        toasts();
        state->portable_busy = true;
        on_user_event(*state, event::PortableOpened{event::OpenedPortable{stick.string(), unlocked->ark}}, control);
        EXPECT_FALSE(state->portable_busy);
        EXPECT_FALSE(state->visit.portable);  // not over the visit under way
        // The opened drive waits in `portable_after_clear` while the old visit is closed and its
        // browsing data cleared; only then does the drive's own visit start. Once it has started,
        // the waiting place must be empty again, or the drive could be opened a second time.
        ASSERT_TRUE(pump_until([&] { return state->visit.portable && wallet_open(); }));
        EXPECT_NE(state->visit.outbox, visit_outbox);
        EXPECT_EQ(pending_change_count(*state), 0u);
        EXPECT_FALSE(state->portable_after_clear);
        // Neither cleared nor replaced: ending the phone's visit keeps its pin, and the drive's
        // service does not become the pinned one.
        EXPECT_EQ(state->phone.pinned_phone_key, pinned);
        auto shown = toasts();
        EXPECT_EQ(std::count(shown.begin(), shown.end(),
                             "Closing your phone's session, then opening your Orva Portable…"),
                  1);
        // Brings the shell back to no visit, with the clearing finished, so the second round does
        // not start on top of the first one's drive.
        state->visit.session.reset();
        reset_after_session(*state);
        ASSERT_TRUE(pump_until([&] { return !state->views.clearing_browsing_data; }));
    }
}

TEST_F(PortableShell, TheResetLetsGoOfTheDriveAndThePhonesDriveKeys) {
    // No drive is really opened: the three things a visit can hold about drives are set by hand,
    // and the reset has to drop them all. A key item left over would offer one visit's key to the
    // next.
    state->visit.portable = OpenPortable{stick.string(), nullptr};
    state->visit.items.portable_records["00112233445566778899aabbccddeeff"] = 9;
    state->visit.portable_key_read = PortableKeyRead{3, stick.string(), "00112233445566778899aabbccddeeff"};
    reset_after_session(*state);
    EXPECT_FALSE(state->visit.portable);
    EXPECT_TRUE(state->visit.items.portable_records.empty());
    EXPECT_FALSE(state->visit.portable_key_read);
}

TEST_F(PortableShell, ALostLinkToADriveNeverReachesForTheRememberedPhone) {
    state->phone.remember_pairing = true;
    state->phone.pinned_phone_key = core::PublicKey32{1};
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "a drive's visit" : "the phone's visit");
        // A whole new visit for each round, so the Lost state and the reconnect deadline of the
        // phone's round cannot leak into the drive's.
        state->visit = VisitState{};
        state->visit.link_state = LinkState::Live;
        state->visit.approved_at = now;
        if (portable) state->visit.portable = OpenPortable{stick.string(), nullptr};
        on_session_event(*state, core::session_event::LinkLost{core::CoreError::io()});
        EXPECT_EQ(state->visit.link_state, LinkState::Lost);
        // The phone's visit gets a deadline for reconnecting and the drive's gets none. With a
        // phone pinned and pairing remembered, a retry after a drive would reach the phone, which
        // is not what the owner had open.
        EXPECT_EQ(state->visit.reconnect_until.has_value(), !portable);
    }
}

TEST_F(PortableShell, ADrivePluggedInIsShownAtTheNextTick) {
    // Gives the drive list from the newest push, or null when none was pushed. "orva.set(" has 9
    // characters and the closing bracket is one more, hence 9 and 10: for "orva.set({})", 12 long,
    // the cut leaves "{}". Null and an empty array differ: the first means no news, the second no
    // drives.
    auto pushed_drives = [&] {
        nlohmann::json drives;
        for (const auto& script : new_ui_scripts())
            if (script.starts_with("orva.set(") && script.ends_with(")"))
                drives = nlohmann::json::parse(script.substr(9, script.size() - 10))["portable"]["drives"];
        return drives;
    };
    auto table = root / "mountinfo";
    std::stringstream line;
    line << std::ifstream(table).rdbuf();
    // Opening the stream empties the file, which is the stick pulled out. Its line was saved above
    // and is written back to plug it in again.
    std::ofstream(table) << "";
    on_tick(*state, control);
    EXPECT_EQ(pushed_drives(), nlohmann::json::array());
    on_tick(*state, control);
    EXPECT_TRUE(pushed_drives().is_null());  // nothing changed, nothing pushed
    std::ofstream(table) << line.str();
    on_tick(*state, control);
    auto drives = pushed_drives();
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0]["root"], stick.string());
    // The stick is listed although no Portable has been made on it; the flag tells the two kinds
    // apart.
    EXPECT_EQ(drives[0]["orva"], false);
}

TEST_F(PortableShell, ClosingTheWindowWaitsForARunningMake) {
    state->portable_busy = true;
    state->portable_making = PortableMaking{stick.string(), true, std::nullopt};
    toasts();
    on_window_event(*state, WindowEvent::CloseRequested, control);
    // The request is remembered, not refused: the tick after the make's report acts on it without
    // a second click. Leaving earlier would cut off the worker while it writes the drive.
    EXPECT_FALSE(control.exit);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Orva closes once your Orva Portable is made."});
    on_tick(*state, control);
    EXPECT_FALSE(control.exit);
    // The report takes the busy flag down, but the exit itself is expected from the next tick.
    on_user_event(*state, event::PortableMade{std::string(32, 'a'), {}}, control);
    on_tick(*state, control);
    EXPECT_TRUE(control.exit);
}

/// A small ext4 filesystem in a file, loop-mounted at `mount_point` while this lives; `ready` is
/// false when this machine does not let the test make one.
struct LoopDrive {
    // Every early return leaves `ready` false and the object whole, so the destructor still runs
    // and undoes just the steps that were reached: `device` is set once the loop device is
    // attached, `mounted` once the mount has worked.
    explicit LoopDrive(const fs::path& image, const fs::path& mount_point) : mount_point(mount_point) {
        fs::create_directories(mount_point);
        { std::ofstream(image).close(); }
        // 8 << 20 is 8,388,608 bytes, 8 MiB. The file has to have its full size before mkfs runs,
        // since the filesystem is laid out to fit it.
        fs::resize_file(image, 8 << 20);
        if (orva::test::run_process({"mkfs.ext4", "-q", "-F", image.string()}).exit_code != 0) return;
        auto attached = orva::test::run_process({"losetup", "--find", "--show", image.string()});
        if (attached.exit_code != 0) return;
        // losetup prints the device's path and a newline; with the newline left in, "/dev/loop3\n"
        // would name no file for mount or stat.
        device = attached.out.substr(0, attached.out.find('\n'));
        if (orva::test::run_process({"mount", device, mount_point.string()}).exit_code != 0) return;
        mounted = true;
        struct stat info {};
        ready = ::stat(device.c_str(), &info) == 0;
        // `st_rdev` is the device the node stands for, while `st_dev` would be the one the node is
        // stored on. The text, such as "7:3", has the form used in mountinfo and for the names
        // under dev/block, so it can serve as the link's name.
        number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    }
    // Undone in reverse: unmount, then detach. If the filesystem is still in use, the lazy unmount
    // takes it out of the tree at once and lets the kernel finish when the last user is gone.
    ~LoopDrive() {
        if (mounted && orva::test::run_process({"umount", mount_point.string()}).exit_code != 0)
            orva::test::run_process({"umount", "-l", mount_point.string()});
        if (!device.empty()) orva::test::run_process({"losetup", "-d", device});
    }
    fs::path mount_point;
    std::string device, number;
    bool mounted = false, ready = false;
};

// A real filesystem on a block device the kernel's tree (here a copy that marks it removable)
// calls removable, found through this process's own mount table.
TEST_F(PortableShell, ADriveOnALoopMountedFilesystemIsMadeAndOpened) {
    auto mount_point = root / "loop-drive";
    // Optional so the test can unmount at a moment of its own choosing; if a check ends the test
    // early, leaving the scope does it instead.
    std::optional<LoopDrive> drive;
    drive.emplace(root / "drive.img", mount_point);
    if (!drive->ready) GTEST_SKIP() << "this machine does not let the test mount a filesystem";
    // A whole disk this time, not a partition: the device's own folder holds `removable`, so the
    // flag is found without going up to a parent.
    auto node = root / "loop-sys/devices/virtual/block/loop";
    fs::create_directories(node);
    std::ofstream(node / "removable") << "1\n";
    fs::create_directories(root / "loop-sys/dev/block");
    fs::create_directory_symlink(node, root / "loop-sys/dev/block" / drive->number);
    // The mount table is the real one, but the device tree holds just the loop device. Other
    // mounts of this machine find no entry in it, which is why exactly one drive is listed below.
    state->drives = DriveLister({"/proc/self/mountinfo", root / "loop-sys"}, std::chrono::milliseconds(0));
    ASSERT_TRUE(is_known_portable_drive(mount_point.string(), removable_drive_roots(*state)));

    message("portable-make", mount_point.string() + "\n" + std::string(kPassphrase) + "\n0\n0");
    ASSERT_TRUE(pump_until([&] { return !state->portable_busy; }));
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Making your Orva Portable…", "Your Orva Portable is ready."}));
    auto listed = state->drives.drives(now);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].portable_id);
    EXPECT_TRUE(listed[0].opens_with_passphrase);

    message("portable-open", mount_point.string() + "\n" + std::string(kPassphrase));
    ASSERT_TRUE(pump_until([&] { return state->visit.portable && wallet_open(); }));
    // The drive's service lets go of its files before the drive is unmounted.
    state->visit.session.reset();
    reset_after_session(*state);
    drive.reset();
}

}  // namespace
}  // namespace orva::desktop::test
