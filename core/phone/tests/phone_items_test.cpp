/*
 * Runs the functions that keep the phone's records in a vault: the host state, the session
 * statistics and the passkey list. Each test starts from an in-memory vault, stores or changes
 * records through one of these functions, then reads them back with the load and read functions.
 * The save counter shows whether a call really stored something, and several tests depend on a
 * session having been attached first.
 */
#include "phone/phone_items.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace orva::core;

namespace {

// The two keys and the device id hold different values, so arguments passed in the wrong order
// would not compare equal.
struct PhoneWallet : ::testing::Test {
    Vault vault = vault_new_in_memory();
    WalletKey key = random_key32();
    PublicKey32 link_key{1};
    DeviceId device{2};
    PublicKey32 device_key{3};
};

}  // namespace

TEST_F(PhoneWallet, AnEmptyWalletHasNothingOfThePhones) {
    EXPECT_EQ(*load_host_state(vault, key), HostState{});
    EXPECT_EQ(read_stats(vault, key), PhoneStats{});
    auto passkeys = read_passkey_list(vault, key);
    ASSERT_TRUE(passkeys);
    EXPECT_TRUE(passkeys->first.empty());
    // Id 0 stands for "no passkey item yet"; the passkey test passes the same 0 when it saves its
    // first list.
    EXPECT_EQ(passkeys->second, 0u);
}

TEST_F(PhoneWallet, AttachingStoresTheBrowserAndOpensTheSession) {
    auto first = attach_browser(vault, key, 1000, true, link_key, device, device_key);
    ASSERT_TRUE(first) << first.error().debug();
    // Attaching returns the last applied position kept for this browser: 0 for a new one, and 17
    // below once the stored state says so.
    EXPECT_EQ(*first, 0u);
    // One attach moves the save counter by one, although it leaves both a host state and a
    // statistics item behind.
    EXPECT_EQ(vault.save_counter, 1u);
    ASSERT_TRUE(vault.index.contains(0));
    EXPECT_EQ(vault.index.at(0).name, "host/state");

    auto state = *load_host_state(vault, key);
    ASSERT_EQ(state.browsers.size(), 1u);
    state.browsers[0].last_applied = 17;
    ASSERT_TRUE(save_host_state(state, vault, key));
    ASSERT_TRUE(vault_save(vault, key));
    EXPECT_TRUE(is_trusted_computer(state, link_key));

    auto stats = read_stats(vault, key);
    EXPECT_EQ(stats.sessions, 1u);
    EXPECT_TRUE(stats.open);
    EXPECT_EQ(*find_item_id_by_name(vault, "phone/stats"), 1u);

    auto again = attach_browser(vault, key, 2000, false, link_key, device, device_key);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 17u);
    // The first session was never ended, so the second attach adds to the count while the record
    // is already open.
    EXPECT_EQ(read_stats(vault, key).sessions, 2u);
}

TEST_F(PhoneWallet, AKeyMismatchStoresNothing) {
    ASSERT_TRUE(attach_browser(vault, key, 1000, false, link_key, device, device_key));
    auto before_state = *load_host_state(vault, key);
    auto before_counter = vault.save_counter;
    // The device key {9} differs from the stored {3}. The trust flag is also true where the first
    // attach passed false, so a trust entry added before the key check would show up in the state
    // comparison.
    auto refused = attach_browser(vault, key, 1001, true, link_key, device, PublicKey32{9});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::rejected("device key mismatch"));
    EXPECT_EQ(vault.save_counter, before_counter);
    EXPECT_EQ(*load_host_state(vault, key), before_state);
    EXPECT_TRUE(vault.pending_files.empty());
}

TEST_F(PhoneWallet, ADamagedHostStateFailsAdmission) {
    // These two bytes do not parse as a host state. Attaching must return the same format error
    // rather than start again from an empty state.
    const std::uint8_t damaged[] = {3, 0};
    ASSERT_TRUE(vault_put(vault, key, 0, 0, "host/state", damaged));
    ASSERT_TRUE(vault_save(vault, key));
    EXPECT_EQ(load_host_state(vault, key).error(), CoreError::format());
    EXPECT_EQ(attach_browser(vault, key, 1, false, link_key, device, device_key).error(), CoreError::format());
}

TEST_F(PhoneWallet, StatisticsTakeTheLowestFreeIdAndSurviveDamage) {
    // Ids 1 and 3 are taken, so the statistics must land on 2. Item 0 is unused here as well, but
    // it belongs to the host state and must not be chosen.
    ASSERT_TRUE(vault_put(vault, key, 1, 0, "wallet/bookmarks", to_bytes("x")));
    ASSERT_TRUE(vault_put(vault, key, 3, 0, "wallet/theme", to_bytes("x")));
    PhoneStats stats;
    note_admission(stats);
    ASSERT_TRUE(save_stats(vault, key, stats));
    EXPECT_EQ(*find_item_id_by_name(vault, "phone/stats"), 2u);
    EXPECT_EQ(read_stats(vault, key), stats);

    // The text begins with the right magic but is shorter than a whole record. read_stats has no
    // error to return, so damage shows as zero counts.
    ASSERT_TRUE(vault_put(vault, key, 2, 0, "phone/stats", to_bytes("ORST1 damaged")));
    EXPECT_EQ(read_stats(vault, key), PhoneStats{});
}

TEST_F(PhoneWallet, PasskeysAreStoredUnderTheirItem) {
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kCreate;
    request.rp_id = "example.com";
    request.user_handle = {1};
    request.user_name = "ana";
    auto made = make_credential({}, request, 5);
    ASSERT_TRUE(made);
    // Passing 0 asks for a new item, and the id picked for it comes back.
    auto id = save_passkey_list(vault, key, made->first, 0);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    EXPECT_EQ(vault.index.at(*id).item_class, 2);
    auto read = read_passkey_list(vault, key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->second, *id);
    ASSERT_EQ(read->first.size(), 1u);
    EXPECT_EQ(read->first[0].credential_id, made->first[0].credential_id);
    // With a known id the list is written to that same item, so repeated saves do not create a
    // second one.
    EXPECT_EQ(*save_passkey_list(vault, key, read->first, *id), *id);
}

TEST_F(PhoneWallet, SessionEndsAreCountedOnceAndKeepTheBrowserKnown) {
    ASSERT_TRUE(attach_browser(vault, key, 1000, false, link_key, device, device_key));
    SessionEndRecord end;
    end.now = 5000;
    end.link_key = link_key;
    end.outcome = SessionOutcome::Once;
    end.clean = true;
    end.changes = 4;
    // Both timings are set, which is what makes the statistics keep a pair.
    end.p0 = 10;
    end.p1 = 20;
    end.browser = device;
    ASSERT_TRUE(record_session_end(vault, key, end));
    auto stats = read_stats(vault, key);
    EXPECT_EQ(stats.clean, 1u);
    EXPECT_FALSE(stats.open);
    EXPECT_EQ(stats.timings.size(), 1u);
    auto state = *load_host_state(vault, key);
    ASSERT_EQ(state.history.size(), 1u);
    EXPECT_EQ(state.history[0], (HistoryEntry{5000, link_key, SessionOutcome::Once, 4}));
    EXPECT_EQ(state.browsers[0].last_seen, 5000u);

    // A refused computer leaves a history entry and nothing else.
    SessionEndRecord refused;
    refused.now = 6000;
    refused.outcome = SessionOutcome::Refused;
    // This names the browser already known, so last_seen would move from 5000 to 6000 if a refusal
    // were treated as a visit.
    refused.browser = device;
    ASSERT_TRUE(record_session_end(vault, key, refused));
    EXPECT_EQ(read_stats(vault, key), stats);
    state = *load_host_state(vault, key);
    EXPECT_EQ(state.history.size(), 2u);
    EXPECT_EQ(state.browsers[0].last_seen, 5000u);
}

TEST_F(PhoneWallet, AnOpenSessionAtStartCountsAsInterrupted) {
    EXPECT_FALSE(*count_interrupted_session(vault, key));
    ASSERT_TRUE(attach_browser(vault, key, 1000, false, link_key, device, device_key));
    // The attach had no matching session end, so the stored open flag is still set, as it would be
    // after the program stopped in mid-session.
    EXPECT_TRUE(*count_interrupted_session(vault, key));
    auto stats = read_stats(vault, key);
    EXPECT_EQ(stats.interrupted, 1u);
    EXPECT_FALSE(stats.open);
    // The call before cleared the open flag, so one interruption is counted once however often
    // this runs.
    EXPECT_FALSE(*count_interrupted_session(vault, key));
}

TEST_F(PhoneWallet, RevokingAndForgetting) {
    ASSERT_TRUE(attach_browser(vault, key, 1000, true, link_key, device, device_key));
    auto counter = vault.save_counter;
    const PublicKey32 unknown[] = {PublicKey32{7}};
    EXPECT_FALSE(*remove_revoked_computers(vault, key, unknown));
    EXPECT_EQ(vault.save_counter, counter) << "nothing to store, nothing saved";
    const PublicKey32 revoked[] = {link_key};
    EXPECT_TRUE(*remove_revoked_computers(vault, key, revoked));
    EXPECT_TRUE(load_host_state(vault, key)->trusted.empty());

    // Trust is held by link key and the browser entry by device id, so each is removed by its own
    // call.
    ASSERT_TRUE(forget_browser(vault, key, device));
    EXPECT_TRUE(load_host_state(vault, key)->browsers.empty());
}
