// The Portable workers: a make writes the drive and its items in one save and reports once; a make
// that fails at any file step leaves nothing behind and the next make succeeds; the open worker
// unlocks with the passphrase and says why it could not.
#include "phone/portable_workers.hpp"

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "support/fake_file_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "wallet/portable.hpp"
#include "wallet/vault.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;

// At 21 characters this passes the 10-character minimum, so a test that uses it can fail only for
// the reason it sets up.
constexpr std::string_view kPassphrase = "correct horse battery";

// Calls the worker functions directly on the test's own thread and then reads what they put in the
// queue. Nothing waits for an event: it has to be there by the time the worker returns.
class PortableWorkers : public ::testing::Test {
protected:
    // Drains the queue, so a second make or open in the same test starts from an empty one and
    // stale events can't be taken for its answer. With no event the count check has already
    // failed, and ShowHome is returned only to avoid reading the front of an empty vector.
    UserEvent only_event() {
        auto events = queue->take_all();
        EXPECT_EQ(events.size(), 1u);
        if (events.empty()) return event::ShowHome{};
        return std::move(events.front());
    }
    // Runs one whole make with the caller's file layer and drive. The checks here are EXPECT
    // because ASSERT can't be used in a function that returns a value; an event of another type
    // fails the check and gives back a default PortableMade.
    event::PortableMade make(std::vector<PortableItem> items, std::string_view passphrase,
                             std::optional<core::Key32> phone_key, core::FileOps& files, const fs::path& drive) {
        PortableMakeJob job;
        job.events = UserEventSender(queue);
        job.passphrase = core::SecretString(passphrase);
        job.drive = drive;
        job.items = std::move(items);
        job.phone_key = std::move(phone_key);
        // A bare pointer to the caller's object, which has to outlive the worker call. The
        // passphrase and items, by contrast, are handed over with the job.
        job.files = &files;
        portable_make_thread(std::move(job));
        auto event = only_event();
        EXPECT_TRUE(std::holds_alternative<event::PortableMade>(event));
        return std::get_if<event::PortableMade>(&event) ? std::move(std::get<event::PortableMade>(event))
                                                        : event::PortableMade{};
    }
    // The same make on the real file system, in this test's temporary folder.
    event::PortableMade make(std::vector<PortableItem> items, std::string_view passphrase,
                             std::optional<core::Key32> phone_key = std::nullopt) {
        return make(std::move(items), passphrase, std::move(phone_key), core::posix_file_ops(), drive);
    }
    event::PortableOpened open(std::string_view passphrase) {
        portable_open_thread({UserEventSender(queue), drive, core::SecretString(passphrase)});
        auto event = only_event();
        EXPECT_TRUE(std::holds_alternative<event::PortableOpened>(event));
        return std::get_if<event::PortableOpened>(&event) ? std::move(std::get<event::PortableOpened>(event))
                                                          : event::PortableOpened{};
    }
    // Each item has its own name, class and data, so a swap or a lost item shows up in the
    // comparison. A new list is built per call because make moves its list away; the copying test
    // calls this again to get the values to compare with.
    static std::vector<PortableItem> three_items() {
        std::vector<PortableItem> items;
        portable_items_push(items, {"wallet/cookies", 0, core::to_secret(core::as_bytes("cookie record"))});
        portable_items_push(items, {"wallet/bookmarks", 1, core::to_secret(core::as_bytes("bookmark record"))});
        portable_items_push(items, {"wallet/history", 2, core::to_secret(core::as_bytes("history record"))});
        return items;
    }

    orva::test::TempDir folder;
    // Initialised from the folder above, so the folder must stay declared before it: members are
    // built in declaration order.
    fs::path drive = folder.path();
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
};

TEST_F(PortableWorkers, AnEmptyListMakesAnEmptyDriveThatOpensWithItsPassphrase) {
    auto made = make({}, kPassphrase);
    ASSERT_TRUE(made.drive_id) << made.drive_id.error();
    EXPECT_EQ(made.drive_id->size(), 32u);
    EXPECT_FALSE(made.phone_key);
    EXPECT_EQ(core::portable_drive_id(drive), *made.drive_id);

    auto opened = open(kPassphrase);
    ASSERT_TRUE(opened.opened) << opened.opened.error();
    EXPECT_EQ(opened.opened->drive, drive.string());
    auto vault = core::vault_open(core::portable_vault_path(drive), opened.opened->ark);
    ASSERT_TRUE(vault);
    EXPECT_TRUE(core::vault_item_ids(*vault).empty());
    // Making the Vault counts as the first save, and an empty list adds no other.
    EXPECT_EQ(vault->save_counter, 1u);
}

TEST_F(PortableWorkers, ItemsAreCopiedInOrderInOneSaveAndThePhoneKeyComesBack) {
    auto phone_key = core::random_key32();
    auto made = make(three_items(), kPassphrase, phone_key);
    ASSERT_TRUE(made.drive_id) << made.drive_id.error();
    ASSERT_TRUE(made.phone_key);
    EXPECT_TRUE(*made.phone_key == phone_key);

    // The phone's slot opens the same Vault as the passphrase's.
    auto with_phone = core::unlock_portable_with_phone(drive, phone_key);
    ASSERT_TRUE(with_phone);
    auto opened = open(kPassphrase);
    ASSERT_TRUE(opened.opened);
    // Both slots must give the same key, otherwise the phone and the passphrase would lead to
    // different Vaults.
    EXPECT_TRUE(opened.opened->ark == with_phone->ark);

    auto vault = core::vault_open(core::portable_vault_path(drive), opened.opened->ark);
    ASSERT_TRUE(vault);
    // One save for the new Vault and one for all three items together. Saving them one at a time
    // would end at 4.
    EXPECT_EQ(vault->save_counter, 2u);
    auto expected = three_items();
    ASSERT_EQ(core::vault_item_ids(*vault).size(), 3u);
    // Item ids start at 1 and the expected list at 0, so id 1 is compared with expected[0], the
    // cookies item.
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto item = core::vault_read(*vault, opened.opened->ark, id);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->name, expected[id - 1].name);
        EXPECT_EQ(item->item_class, expected[id - 1].item_class);
        EXPECT_EQ(item->data, expected[id - 1].data);
    }
}

// The refusal must come before anything is written: the drive id read back at the end is still the
// first make's, and the refused make hands back no phone key.
TEST_F(PortableWorkers, ASecondMakeOnTheSameDriveIsRefusedAndLeavesTheFirstAlone) {
    auto first = make({}, "", core::random_key32());
    ASSERT_TRUE(first.drive_id);
    auto second = make(three_items(), "", core::random_key32());
    ASSERT_FALSE(second.drive_id);
    EXPECT_EQ(second.drive_id.error(), "rejected: this drive already has a Orva Portable");
    EXPECT_FALSE(second.phone_key);
    EXPECT_EQ(core::portable_drive_id(drive), *first.drive_id);
}

TEST_F(PortableWorkers, MakeFailuresBeforeAnyFileAreReportedAsTheCoreSaysThem) {
    auto neither = make({}, "");
    ASSERT_FALSE(neither.drive_id);
    EXPECT_EQ(neither.drive_id.error(), "rejected: choose a passphrase, your phone, or both");
    // Nine characters, one short of the minimum.
    auto short_passphrase = make({}, "123456789");
    ASSERT_FALSE(short_passphrase.drive_id);
    EXPECT_EQ(short_passphrase.drive_id.error(), "rejected: use at least 10 characters for the drive's passphrase");
    EXPECT_FALSE(fs::exists(core::portable_folder(drive)));
}

// Every file call of a make fails in turn: the failure is reported, the drive keeps no header,
// no folder and no Vault of it, and a make after it succeeds.
TEST_F(PortableWorkers, AMakeInterruptedAtAnyFileStepLeavesNothingAndTheNextMakeSucceeds) {
    const fs::path stick = "/media/stick";
    bool completed = false;
    // Each round builds new files and fails one later call than the round before. The loop ends
    // when the fault no longer fires, which means the make needed fewer calls than that number.
    // The limit of 400 only keeps the loop from running on without end.
    for (std::uint64_t k = 1; !completed && k < 400; ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k));
        orva::test::FakeFileOps files;
        ASSERT_TRUE(files.make_folders(stick));
        // Armed after the drive's folder is made, so that the setup itself is not what fails.
        files.fail_call(k, orva::test::FaultMode::Error);
        auto made = make(three_items(), "", core::random_key32(), files, stick);
        completed = !files.fired();
        if (completed) {
            ASSERT_TRUE(made.drive_id) << made.drive_id.error();
            break;
        }
        // Turns the fault off, because the checks below and the second make use the same files and
        // have to run undisturbed.
        files.fail_call(0, orva::test::FaultMode::Error);
        if (made.drive_id) {
            // Only a failure that changed nothing can pass unseen: the drive is whole.
            EXPECT_TRUE(core::portable_drive_id(stick, files));
            continue;
        }
        EXPECT_FALSE(made.phone_key);
        EXPECT_EQ(files.names(stick), std::vector<std::string>{}) << "left behind by the failed make";
        // A new key for the second make: unlocking with it proves that the header on the drive is
        // that make's own.
        auto phone_key = core::random_key32();
        auto again = make(three_items(), "", phone_key, files, stick);
        ASSERT_TRUE(again.drive_id) << again.drive_id.error();
        auto unlocked = core::unlock_portable_with_phone(stick, phone_key, files);
        ASSERT_TRUE(unlocked);
        auto vault = core::vault_open(core::portable_vault_path(stick), unlocked->ark, files);
        ASSERT_TRUE(vault);
        EXPECT_EQ(core::vault_item_ids(*vault).size(), 3u);
    }
    // Reaching the limit without an undisturbed make would leave later file steps untried, so that
    // counts as a failure too.
    EXPECT_TRUE(completed);
}

// Here the Portable's folder exists before the make and holds a file of the owner's. Cleaning up
// by removing the whole folder would satisfy the test above but fail this one.
TEST_F(PortableWorkers, AFailedMakeInAFolderLeftBeforeRemovesOnlyWhatItMade) {
    // A folder without a header is no Portable; what the owner keeps beside it stays.
    const fs::path stick = "/media/stick";
    orva::test::FakeFileOps files;
    files.poke(core::portable_folder(stick) / "notes.txt", core::as_bytes("mine"));
    auto vault_files = std::vector<std::string>{};
    // Fail the item save: the header is already written then.
    for (std::uint64_t k = 1; k < 400; ++k) {
        // Works on a copy, so every round starts from the folder with only notes.txt in it,
        // whatever the round before wrote.
        auto probe = files.clone();
        probe->fail_call(k, orva::test::FaultMode::Error);
        auto made = make(three_items(), "", core::random_key32(), *probe, stick);
        if (!probe->fired()) break;
        // The make got through in spite of the fault, so there is no clean-up to look at.
        if (made.drive_id) continue;
        probe->fail_call(0, orva::test::FaultMode::Error);
        EXPECT_EQ(probe->names(core::portable_folder(stick)), std::vector<std::string>{"notes.txt"})
            << "failing call " << k;
    }
}

// Takes one drive through four states in turn: opened by phone only, wrong passphrase, damaged
// header, no Portable. Each has to give its own message.
TEST_F(PortableWorkers, OpenFailuresSayWhy) {
    auto made = make({}, "", core::random_key32());
    ASSERT_TRUE(made.drive_id);
    auto phone_only = open(kPassphrase);
    ASSERT_FALSE(phone_only.opened);
    EXPECT_EQ(phone_only.opened.error(), "rejected: this drive does not open with a passphrase");

    // A second make is refused while the first Portable is there, so its folder has to go first.
    fs::remove_all(core::portable_folder(drive));
    ASSERT_TRUE(make({}, kPassphrase).drive_id);
    // One character more than the right passphrase and long enough for the minimum, so only the
    // unlocking itself can turn it down.
    auto wrong = open("correct horse battery!");
    ASSERT_FALSE(wrong.opened);
    EXPECT_EQ(wrong.opened.error(), "rejected: the passphrase is not right");

    // A header cut short is damaged, not missing.
    auto header = orva::test::read_bytes(core::portable_header_path(drive));
    // Losing only the last byte is enough: the answer must be the format error and not the
    // wrong-passphrase message.
    header.resize(header.size() - 1);
    orva::test::write_bytes(core::portable_header_path(drive), header);
    auto damaged = open(kPassphrase);
    ASSERT_FALSE(damaged.opened);
    EXPECT_EQ(damaged.opened.error(), core::CoreError::format().display());

    fs::remove_all(core::portable_folder(drive));
    auto none = open(kPassphrase);
    ASSERT_FALSE(none.opened);
    EXPECT_EQ(none.opened.error(), "rejected: there is no Orva Portable on this drive");
}

TEST_F(PortableWorkers, TheSensitiveSitesAreEncodedUnderTheirLockAndTheLockIsLetGo) {
    SensitiveSiteState sites;
    replace_sensitive_hosts(sites, core::SensitiveSites{"bank.example"});
    auto encoded = encode_sensitive_sites_locked(sites);
    ASSERT_TRUE(encoded);
    // Were the lock still held by the encoder, the test would get stuck here instead of failing a
    // check. Holding it also makes the direct read of the hosts below follow the rule that they
    // are read under their lock.
    std::lock_guard lock(sites.mutex);  // not held any more
    auto again = core::encode_sensitive_sites(sites.hosts);
    ASSERT_TRUE(again);
    EXPECT_EQ(*encoded, *again);
}

}  // namespace
}  // namespace orva::desktop::test
