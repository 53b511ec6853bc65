// Writes while the link is lost: what is kept in the Outbox, what is sealed as an egg and when
// eggs expire.
#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "support/phone_visit.hpp"
#include "app/unix_time.hpp"
#include "support/toasts.hpp"
#include "visit/visit_stores.hpp"
#include "visit/wallet_writes.hpp"
#include "phone/phone_connect.hpp"
#include "visit/session_events.hpp"
#include "wallet/records.hpp"

namespace orva::desktop::test {
namespace {

class LostLinkWrites : public PhoneVisitTest {
protected:
    void SetUp() override {
        PhoneVisitTest::SetUp();
        // A visit whose link just dropped after the phone approved.
        state->visit.link_state = LinkState::Lost;
        state->visit.approved_at = now;
        state->visit.egg_key = test_wallet_key();
    }

    std::uint64_t write(std::string_view name, std::string_view text = "x") {
        auto outcome = wallet_write(*state, 0, 1, name, core::as_bytes(text));
        EXPECT_TRUE(outcome.written);
        return outcome.sequence;
    }

    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& s : ui_scripts())
            if (auto toast = toast_english(s)) out.push_back(*toast);
        return out;
    }
};

TEST_F(LostLinkWrites, EachWriteSealsOnlyItsOwnChange) {
    EXPECT_EQ(write("wallet/bookmarks"), 1u);
    EXPECT_EQ(write("wallet/theme"), 2u);
    EXPECT_EQ(state->visit.sealed_changes, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(write("wallet/history"), 3u);
    auto eggs = list_crumbs(*state->eggs.clutch);
    ASSERT_EQ(eggs.size(), 3u);
    EXPECT_EQ(state->eggs.egg_count, 3u);
    EXPECT_EQ(state->visit.awaiting_ack.at(3), "wallet/history");
}

TEST_F(LostLinkWrites, EggHoursSetTheLifetime) {
    state->visit.egg_hours = 72;
    auto before = unix_now();
    write("wallet/bookmarks");
    auto eggs = list_crumbs(*state->eggs.clutch);
    ASSERT_EQ(eggs.size(), 1u);
    EXPECT_GE(eggs[0].expires, before + 259'200);
    EXPECT_LE(eggs[0].expires, unix_now() + 259'200);
}

TEST_F(LostLinkWrites, StrictModeKeepsTheChangeInMemoryUntilTheNextWriteOrLoss) {
    state->phone.strict_mode = true;
    write("wallet/bookmarks");
    EXPECT_EQ(state->eggs.egg_count, 0u);
    state->phone.strict_mode = false;
    EXPECT_EQ(state->eggs.egg_count, 0u);  // turning strict mode off seals nothing by itself
    write("wallet/theme");
    EXPECT_EQ(state->eggs.egg_count, 2u);
}

TEST_F(LostLinkWrites, ATooLargeChangeIsRefusedAndNoted) {
    std::string name(1025, 'n');
    auto outcome = wallet_write(*state, 0, 1, name, core::as_bytes("x"));
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(state->errors.lines().back(), "rejected: journal entry too large");
    EXPECT_EQ(pending_change_count(*state), 0u);
}

TEST_F(LostLinkWrites, ExpiredEggsGoWithAMessage) {
    auto identity = core::new_device_identity();
    auto plant = [&](std::uint64_t sequence, std::uint64_t issued) {
        core::JournalEntry entry;
        entry.name = core::SecretString("wallet/bookmarks");
        entry.payload = core::SecretBytes(4, 1);
        entry.sequence = sequence;
        entry.item_class = 1;
        auto egg = core::seal_entry_as_egg(entry, test_wallet_key(), identity, 3600, issued);
        ASSERT_TRUE(egg);
        ASSERT_FALSE(save_crumb(*state->eggs.clutch, *egg, test_wallet_key()));
    };
    plant(1, unix_now() - 7200);
    plant(2, unix_now() - 4000);
    plant(3, unix_now());
    expire_eggs(*state);
    EXPECT_EQ(toasts(), std::vector<std::string>{"2 egg(s) did not hatch in time and were deleted."});
    EXPECT_EQ(state->eggs.egg_count, 1u);
}

}  // namespace
}  // namespace orva::desktop::test

namespace orva::desktop::test {
namespace {

TEST_F(LostLinkWrites, AWriteDuringAReconnectionIsKeptAndSealed) {
    state->visit.link_state = LinkState::Connecting;  // the tick is trying the phone again
    auto outcome = wallet_write(*state, 40, 1, "wallet/bookmarks", core::as_bytes("kept"));
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.sealed);
    EXPECT_EQ(pending_change_count(*state), 1u);
    EXPECT_EQ(state->eggs.egg_count, 1u);
}

TEST_F(LostLinkWrites, AWriteWhileTheNewAttemptsPhoneAsksItsOwnerIsSealedToo) {
    // The new attempt already holds a session, but until its phone approves the visit still
    // writes as while lost: a refusal there must not lose the change.
    using namespace orva::test;
    phone_plays({expect_kind<core::HelloComputer>("hello"), hold("approve"), drop()});
    message("ready");
    connect_to_phone(*state, parse_phone_address(phone_address()));
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving && state->has_session(); }));
    auto outcome = wallet_write(*state, 40, 1, "wallet/bookmarks", core::as_bytes("kept"));
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.sealed);
    EXPECT_EQ(pending_change_count(*state), 1u);
    EXPECT_EQ(state->eggs.egg_count, 1u);
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    EXPECT_EQ(pending_change_count(*state), 1u);  // still there for the next attempt
}

TEST_F(LostLinkWrites, ACreationThePhoneAppliedBeforeTheDropIsSettledAtTheNextApproval) {
    // The bookmarks' creation (sequence 1) reached the phone, but its acknowledgement was lost
    // with the link; a later change (sequence 2) did not reach it.
    state->visit.items.creation_of(WalletItem::Bookmarks) = 1;
    state->visit.items.creation_of(WalletItem::Theme) = 2;
    state->visit.awaiting_ack = {{1, "wallet/bookmarks"}, {2, "wallet/theme"}};
    on_session_event(*state, core::session_event::Connected{test_wallet_key(), 1, false});
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Bookmarks));
    EXPECT_EQ(state->visit.items.creation_of(WalletItem::Theme), 2u);
    EXPECT_EQ(state->visit.awaiting_ack, (std::map<std::uint64_t, std::string>{{2, "wallet/theme"}}));
    // The phone pushes the item it made: its id is the bookmarks' id from now on.
    auto bookmarks = core::encode_bookmarks({});
    ASSERT_TRUE(bookmarks);
    on_session_event(*state, core::session_event::ItemArrived{core::SecretString("wallet/bookmarks"),
                                                              std::move(*bookmarks), 0, 77, 1});
    EXPECT_EQ(state->visit.items.id(WalletItem::Bookmarks), 77u);
    // A late acknowledgement of the same change counts nothing twice.
    auto saved = state->visit.changes_saved;
    on_session_event(*state, core::session_event::EntryAcked{1, 0});
    EXPECT_EQ(state->visit.changes_saved, saved);
}

TEST_F(LostLinkWrites, ForgettingThePhoneDeletesItsSavedCopyKeyItem) {
    core::SecretBytes key(32, 7);
    on_session_event(*state, core::session_event::ItemArrived{
                                 core::SecretString(core::host_cache_item_name(state->phone.link_identity->public_key)),
                                 std::move(key), 0, 55, 3});
    message("ready");
    message("forget-phone");
    std::lock_guard lock(state->visit.outbox->mutex);
    ASSERT_EQ(state->visit.outbox->journal.entries.size(), 1u);
    const auto& entry = state->visit.outbox->journal.entries.begin()->second;
    EXPECT_TRUE(entry.is_delete);
    EXPECT_EQ(entry.item_id, 55u);
}

TEST_F(LostLinkWrites, StrictModeSaysTheChangeHasNoEgg) {
    state->phone.strict_mode = true;
    auto outcome = wallet_write(*state, 40, 1, "wallet/bookmarks", core::as_bytes("kept"));
    EXPECT_TRUE(outcome.written);
    EXPECT_FALSE(outcome.sealed);
}

}  // namespace
}  // namespace orva::desktop::test
