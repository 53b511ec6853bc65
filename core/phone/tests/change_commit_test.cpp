/*
 * Tests how one journal entry from a computer becomes a Wallet change, using a Vault in memory.
 * The fixture attaches a browser first, since an entry from an unknown one is turned away, and
 * then commits entries under a network, guest or local scope. The tests look at the returned
 * status and also at the stored state: the save counter, the last applied sequence and the item
 * contents. Together they pin down ordering, repeats, scope and the undoing of a failed write.
 */
#include "phone/change_commit.hpp"

#include <gtest/gtest.h>

#include "wallet/hostcache.hpp"
#include "phone/phone_items.hpp"

using namespace orva::core;

namespace {

JournalEntry put(std::uint64_t sequence, std::uint32_t item_id, std::string_view name, std::uint8_t item_class = 0,
                 std::string_view content = "data") {
    JournalEntry entry;
    entry.sequence = sequence;
    entry.item_id = item_id;
    entry.item_class = item_class;
    entry.name = SecretString(name);
    entry.payload = to_secret(as_bytes(content));
    return entry;
}

JournalEntry remove(std::uint64_t sequence, std::uint32_t item_id) {
    JournalEntry entry;
    entry.sequence = sequence;
    entry.item_id = item_id;
    entry.is_delete = true;
    return entry;
}

struct Commits : ::testing::Test {
    Vault vault = vault_new_in_memory();
    WalletKey key = random_key32();
    PublicKey32 link_key{1};
    DeviceId device{2};
    SessionScope network = session_scope(true, false, link_key);
    SessionScope guest = session_scope(true, true, link_key);
    SessionScope local = session_scope(false, false, link_key);

    // Makes device the first browser of the host state, which last_applied relies on when it reads
    // browsers[0].
    void SetUp() override { ASSERT_TRUE(attach_browser(vault, key, 100, false, link_key, device, PublicKey32{3})); }
    // Without a scope the entry is committed as from the network session. An unexpected error
    // fails the test but still gives a default result, so the checks after it run.
    CommitResult commit(const JournalEntry& entry, bool egg = false, const SessionScope* scope = nullptr) {
        auto result = commit_change(vault, key, scope ? *scope : network, device, entry, egg);
        EXPECT_TRUE(result) << result.error().debug();
        return result.value_or(CommitResult{});
    }
    // Loads the stored host state anew at each call, so it shows what the commit wrote.
    std::uint64_t last_applied() { return load_host_state(vault, key)->browsers[0].last_applied; }
};

}  // namespace

TEST_F(Commits, JournalEntriesComeOneAfterAnother) {
    auto first = commit(put(1, 0, "wallet/bookmarks"));
    EXPECT_EQ(first.status, CommitStatus::Applied);
    EXPECT_NE(first.item_id, 0u) << "a put with id 0 gets a new id";
    auto counter = vault.save_counter;

    // The same entry sent again, as after a lost acknowledgement: it must not create a second
    // item.
    auto again = commit(put(1, 0, "wallet/bookmarks"));
    EXPECT_EQ(again.status, CommitStatus::AlreadyApplied);
    EXPECT_EQ(again.item_id, first.item_id) << "the recorded id, not 0";
    EXPECT_EQ(vault.save_counter, counter) << "nothing changes";

    // After sequence 1 the next must be 2, so 3 is a gap. It leaves the position at 1, which is
    // why 2 is accepted on the next line.
    EXPECT_EQ(commit(put(3, 0, "wallet/theme")).status, CommitStatus::SequenceGap);
    EXPECT_EQ(commit(put(2, first.item_id, "wallet/bookmarks", 0, "new")).status, CommitStatus::Applied);
    EXPECT_EQ(as_text(vault_read(vault, key, first.item_id)->data), "new");
    EXPECT_EQ(last_applied(), 2u);
}

TEST_F(Commits, EggsMaySkipSequences) {
    // An egg may jump from 0 straight to 5, where a live entry would be a gap.
    EXPECT_EQ(commit(put(5, 0, "wallet/tabs"), true).status, CommitStatus::Applied);
    EXPECT_EQ(last_applied(), 5u);
    // Sequence 4 was not applied itself, but it lies below the last applied 5 and so counts as
    // done.
    EXPECT_EQ(commit(put(4, 0, "wallet/tabs"), true).status, CommitStatus::AlreadyApplied);
    EXPECT_EQ(commit(put(5, 0, "wallet/tabs"), true).status, CommitStatus::AlreadyApplied);
}

TEST_F(Commits, TheRecordKeepsTheNewest256) {
    // One entry more than the record holds, so that exactly the first is pushed out.
    for (std::uint64_t seq = 1; seq <= 257; ++seq)
        ASSERT_EQ(commit(put(seq, 0, "wallet/home")).status, CommitStatus::Applied);
    auto state = *load_host_state(vault, key);
    EXPECT_EQ(state.browsers[0].applied.size(), 256u);
    // Sequences 2 to 257 remain, which makes 256.
    EXPECT_EQ(state.browsers[0].applied.front().first, 2u);
    // The oldest is gone: a re-sent first entry is acknowledged with its own id.
    EXPECT_EQ(commit(put(1, 0, "wallet/home")).item_id, 0u);
    // Sequence 2 is still in the record, so its repeat gets the recorded id although the entry
    // says 0.
    EXPECT_EQ(commit(put(2, 0, "wallet/home")).item_id, state.browsers[0].applied.front().second);
}

TEST_F(Commits, UnknownBrowsersAndDeletes) {
    // An unknown browser is a status, not an error, so the result itself must hold.
    auto unknown = commit_change(vault, key, network, DeviceId{9}, put(1, 0, "wallet/home"), false);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, CommitStatus::UnknownBrowser);
    auto gone = commit(remove(1, 4242));
    EXPECT_EQ(gone.status, CommitStatus::Applied) << "deleting what is not there still counts";
    EXPECT_EQ(gone.item_id, 4242u);
}

TEST_F(Commits, ScopeByKindOfSession) {
    struct Case {
        const char* what;
        const SessionScope* scope;
        JournalEntry entry;
        bool applied;
    };
    auto other_cache = std::string("cache/ffeeddccbbaa99887766554433221100");
    // A refused entry does not use up its sequence: 2 is refused three times before the network's
    // own cache takes it, and 3 twice before the local put. The order of the rows therefore
    // matters.
    const Case cases[] = {
        {"guest wallet class 1", &guest, put(1, 0, "wallet/cookies", 1), true},
        {"guest wallet class 2", &guest, put(2, 0, "wallet/history", 2), false},
        {"guest briefcase", &guest, put(2, 0, "briefcase/a", 0), false},
        {"network phone item", &network, put(2, 0, "phone/passkeys", 2), false},
        {"network own cache", &network, put(2, 0, host_cache_item_name(link_key), 4), true},
        {"network other cache", &network, put(3, 0, other_cache, 4), false},
        {"guest own cache", &guest, put(3, 0, host_cache_item_name(link_key), 4), false},
        {"local phone item", &local, put(3, 0, "phone/notes", 0), true},
    };
    for (const auto& c : cases) {
        // The check made ahead of an entry's bytes and the one made at commit must agree on each
        // row.
        auto in_scope = change_in_scope(vault, *c.scope, false, c.entry.item_id, c.entry.item_class,
                                        c.entry.name.view());
        EXPECT_EQ(in_scope, c.applied) << c.what;
        auto result = commit(c.entry, false, c.scope);
        EXPECT_EQ(result.status, c.applied ? CommitStatus::Applied : CommitStatus::OutOfScope) << c.what;
    }
}

TEST_F(Commits, AnIdTakenMeanwhileIsNotOverwritten) {
    // The computer announces a put to the next free id, which is in scope while it is free...
    auto free_id = *next_item_id(vault);
    auto entry = put(1, free_id, "wallet/notes", 3, "from the computer");
    EXPECT_TRUE(change_in_scope(vault, network, false, entry.item_id, entry.item_class, entry.name.view()));
    // ...and the phone stores its passkeys there before the entry's bytes have all arrived.
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kCreate;
    request.rp_id = "example.com";
    request.user_handle = {1};
    auto made = make_credential({}, request, 1);
    ASSERT_TRUE(made);
    // Id 0 asks for a new id, and the lowest free one is the very id the computer announced.
    ASSERT_EQ(*save_passkey_list(vault, key, made->first, 0), free_id);
    ASSERT_TRUE(vault_save(vault, key));

    // The scope is judged again at commit, when the id belongs to a phone item, so the earlier
    // approval does not count.
    EXPECT_EQ(commit(entry).status, CommitStatus::OutOfScope);
    auto passkeys = read_passkey_list(vault, key);
    ASSERT_TRUE(passkeys);
    EXPECT_EQ(passkeys->first.size(), 1u);
    // The refused entry left the browser's position where it was.
    EXPECT_EQ(last_applied(), 0u);
}

TEST_F(Commits, AFailedWriteUndoesEverything) {
    auto counter = vault.save_counter;
    auto before = *load_host_state(vault, key);
    // The byte FF cannot occur in UTF-8, so this name makes the write fail with an error instead
    // of a status.
    auto result = commit_change(vault, key, network, device, put(1, 0, "wallet/\xFF"), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(vault.save_counter, counter);
    // No half of the change may wait in the Vault, or the next save would write it.
    EXPECT_TRUE(vault.pending_files.empty());
    EXPECT_EQ(*load_host_state(vault, key), before);
}
