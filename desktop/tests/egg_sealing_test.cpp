/*
 * Seals the changes waiting in an Outbox into eggs, stored in a clutch folder for one Wallet's
 * public key. write() appends a change to the journal and seal() runs one pass, then adds the
 * sealed sequences to the set that the next pass skips. Sealing does not remove a change from the
 * Outbox, so that set alone keeps it from being sealed twice. The tests cover when sealing is
 * allowed, how long eggs live, a full clutch, and a newer save taking the place of an older egg.
 */
#include "visit/egg_sealing.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;

class EggSealing : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_folder("orva-sealing");
        clutch.folder = root;
        std::array<std::uint8_t, 32> secret{};
        crypto_box_keypair(wallet_public.data(), secret.data());
        // Only the public half is needed to seal, and no test opens an egg, so the secret half is
        // wiped at once.
        sodium_memzero(secret.data(), secret.size());
        context.egg_key = wallet_public;
        context.clutch = &clutch;
        // A fixed time lets the expiry be compared exactly.
        context.now = 1'700'000'000;
    }
    void TearDown() override { fs::remove_all(root); }

    // Appends under the Outbox's mutex and returns the sequence given, counting from 1 in each
    // test. The id matters: two puts under one name with the same id are the same item, and the
    // later one replaces the earlier one's egg.
    std::uint64_t write(std::string_view name, std::string_view payload, std::uint32_t id = 5, bool is_delete = false) {
        std::lock_guard lock(outbox.mutex);
        auto sequence = core::journal_append(outbox.journal, is_delete, id, 1, name, core::as_bytes(payload));
        EXPECT_TRUE(sequence);
        return *sequence;
    }
    /// One sealing pass, its sequences added to the visit's set as the shell does.
    SealedEggs seal() {
        auto result = seal_outbox_as_eggs(outbox, sealed, identity, context);
        sealed.insert(result.sealed.begin(), result.sealed.end());
        return result;
    }
    // Reads back from the clutch what a delivery to this Wallet would hold, so it shows the eggs
    // that remain and not merely what a pass reported.
    std::vector<std::uint64_t> sequences_in_clutch() {
        std::vector<std::uint64_t> out;
        for (const auto& e : crumbs_to_deliver(clutch, wallet_public, core::DeviceId{})) out.push_back(e.sequence);
        return out;
    }

    fs::path root;
    Clutch clutch;
    core::PublicKey32 wallet_public{};
    core::SharedJournal outbox;
    // Sequences already turned into eggs; it has to outlive a single pass.
    std::set<std::uint64_t> sealed;
    core::DeviceIdentity identity = core::new_device_identity();
    EggSealingContext context;
};

TEST_F(EggSealing, SealsEachChangeOnce) {
    write("wallet/bookmarks", "one");
    write("wallet/logins", "two");
    auto first = seal();
    EXPECT_EQ(first.sealed, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(first.failure);
    write("wallet/notes", "three");
    EXPECT_EQ(seal().sealed, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(sequences_in_clutch(), (std::vector<std::uint64_t>{1, 2, 3}));
    // The Outbox still holds all three changes, but each is in the set, so the pass has nothing to
    // do.
    EXPECT_TRUE(seal().sealed.empty());
    // Every egg is this identity's, to this Wallet.
    for (const auto& e : list_crumbs(clutch)) {
        EXPECT_EQ(e.device_id, identity.device_id);
        EXPECT_EQ(e.key_tag, egg_key_tag(wallet_public));
    }
}

TEST_F(EggSealing, KeepsChangesInMemoryWhenEggsAreNotAllowed) {
    struct Case {
        const char* name;
        std::function<void(EggSealingContext&)> change;
    };
    // Each of these alone is enough to stop the sealing. None counts as a failure: the pass gives
    // no sequences and no message, and writes nothing to the folder.
    std::vector<Case> cases = {
        {"strict mode", [](EggSealingContext& c) { c.strict_mode = true; }},
        {"guest visit", [](EggSealingContext& c) { c.guest_visit = true; }},
        {"no egg key yet", [](EggSealingContext& c) { c.egg_key.reset(); }},
        {"no clutch", [](EggSealingContext& c) { c.clutch = nullptr; }},
    };
    write("wallet/bookmarks", "kept");
    for (const auto& c : cases) {
        // A copy is changed, so one case does not carry over to the next and the fixture's context
        // still allows eggs at the end.
        auto changed = context;
        c.change(changed);
        auto result = seal_outbox_as_eggs(outbox, sealed, identity, changed);
        EXPECT_TRUE(result.sealed.empty()) << c.name;
        EXPECT_FALSE(result.failure) << c.name;
        EXPECT_TRUE(fs::is_empty(root)) << c.name;
    }
    EXPECT_EQ(outbox.journal.entries.size(), 1u);
    // Once allowed, the next pass seals what waited.
    EXPECT_EQ(seal().sealed, (std::vector<std::uint64_t>{1}));
}

TEST_F(EggSealing, LifetimeFollowsTheEggHours) {
    for (std::uint8_t hours : {1, 6, 24, 72}) {
        context.egg_hours = hours;
        // The hours also serve as the item id. With one shared id each save would replace the egg
        // before it.
        auto sequence = write("wallet/bookmarks", "x", hours);
        ASSERT_EQ(seal().sealed, std::vector<std::uint64_t>{sequence});
        // Eggs of the earlier rounds are still in the clutch, so the right one is picked by its
        // sequence. For 6 hours it expires at 1'700'000'000 + 21'600 = 1'700'021'600.
        for (const auto& e : list_crumbs(clutch)) {
            if (e.sequence == sequence) {
                EXPECT_EQ(e.expires, context.now + hours * 3600u) << int(hours);
            }
        }
    }
    // Beyond 72 hours the egg format refuses, and the pass says why.
    context.egg_hours = 73;
    write("wallet/notes", "y");
    auto result = seal();
    EXPECT_TRUE(result.sealed.empty());
    EXPECT_EQ(result.failure, "rejected: crumb lifetime out of range");
}

TEST_F(EggSealing, AFullClutchStopsThePassAndKeepsWhatWasSealed) {
    // The first 3 MB egg fits, and a second one beside it does not.
    write("wallet/bookmarks", std::string(3'000'000, 'a'));
    write("wallet/history", std::string(3'000'000, 'b'));
    write("wallet/logins", "c");
    auto result = seal();
    // The pass ends at the first egg that does not fit. Sequence 3 is tiny and would have fitted,
    // but it is not reached.
    EXPECT_EQ(result.sealed, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(result.failure, "crumb storage is full");
    EXPECT_EQ(sequences_in_clutch(), (std::vector<std::uint64_t>{1}));
    // The others stay in the Outbox and are tried again by the next pass.
    EXPECT_EQ(outbox.journal.entries.size(), 3u);
    {
        std::lock_guard lock(outbox.mutex);
        // With the large change gone from the Outbox, the next pass gets past it and seals
        // sequence 3.
        core::journal_remove(outbox.journal, 2);
    }
    EXPECT_EQ(seal().sealed, (std::vector<std::uint64_t>{3}));
}

TEST_F(EggSealing, ANewerSaveOfTheSameItemReplacesItsEgg) {
    write("wallet/history", "page one");
    write("wallet/bookmarks", "kept");
    seal();
    write("wallet/history", "pages one and two");
    auto second = seal();
    EXPECT_EQ(second.sealed, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(second.replaced, (std::vector<std::uint64_t>{1}));
    write("wallet/history", "pages one to three");
    write("wallet/history", "pages one to four");
    auto third = seal();
    // Changes 4 and 5 wait together. The pass seals 4, which replaces 3, and then 5, which
    // replaces 4. Both are reported as sealed though only 5 keeps its egg.
    EXPECT_EQ(third.sealed, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(third.replaced, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(sequences_in_clutch(), (std::vector<std::uint64_t>{2, 5}));
    // Only eggs of whole puts of the same item go: a delete, or another item id, does not replace.
    write("wallet/history", "", 5, true);
    write("wallet/history", "under another id", 9);
    auto fourth = seal();
    // Sequence 6 is a delete and 7 has id 9, so the egg of 5 stays beside them.
    EXPECT_TRUE(fourth.replaced.empty());
    EXPECT_EQ(sequences_in_clutch(), (std::vector<std::uint64_t>{2, 5, 6, 7}));
    // The replaced changes are still in the Outbox, to be sent at the next connection.
    EXPECT_EQ(outbox.journal.entries.size(), 7u);
}

}  // namespace
}  // namespace orva::desktop
