// ctest-labels: threads
// The local copy over real sessions with a scripted phone: turned on in one visit, its key kept
// by the phone, and opened with its passphrase in the visit after the next start.
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/phone_visit.hpp"
#include "support/test_files.hpp"
#include "visit/host_cache_copy.hpp"
#include "visit/visit_stores.hpp"
#include "wallet/hostcache.hpp"
#include "wallet/records.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;

constexpr const char* kPassphrase = "a passphrase of my own";
// The scripted phone gives this id to the new key item in its EntryAck, and names the item by it
// again when it hands the key back in the second visit.
constexpr std::uint32_t kKeyItemId = 77;

class LocalCopyVisit : public PhoneVisitTest {
protected:
    void SetUp() override {
        PhoneVisitTest::SetUp();
        use_copy_file();
    }
    // Sets only fields of the current state, so it has to run again whenever the state is built
    // anew. The path is the same each time, which lets the second start find the file the first
    // visit wrote.
    void use_copy_file() {
        state->local_copy.path = root / "data" / "cache.bin";
        state->local_copy.unix_clock = [] { return std::uint64_t{1'800'000'000}; };
    }
    // Needs a phone script that holds at "approve". The hold keeps the link in Approving long
    // enough to be seen there; wallet_ready can follow only after the release.
    void connect_and_approve() {
        message("ready");
        message("connect", phone_address());
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
        ASSERT_TRUE(phone().wait_held("approve"));
        phone().release();
        ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    }
    // A "go" without an address ends the visit. The phone script must then have run to its end
    // with nothing to report, so values its callbacks stored can be read after this.
    void leave() {
        message("go");
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
        EXPECT_TRUE(finish_phone().empty());
    }
    // Takes off the outer protection with the label and then only peeks at the header, so no
    // passphrase is needed. Gives nothing when either step fails.
    std::optional<core::HostCacheHeader> written_header() {
        auto sealed = read_file_bytes(root / "data" / "cache.bin");
        auto plain = protector->unprotect(sealed, core::as_bytes(kHostCacheLabel));
        if (!plain) return std::nullopt;
        auto header = core::peek_host_cache(*plain);
        if (!header) return std::nullopt;
        return *header;
    }
};

TEST_F(LocalCopyVisit, TurnedOnInOneVisitAndOpenedWithItsPassphraseAfterTheNextStart) {
    // The first visit: the phone keeps the new key item and the copy is written.
    auto bookmarks = *core::encode_bookmarks({core::BookmarkEntry{core::SecretString("Example"),
                                                                  core::SecretString("https://example.org/")}});
    // Shared pointers, because the script's callback holds its own copies of them and fills the
    // values while the phone plays; the test reads them after leave().
    auto key_record = std::make_shared<core::Bytes>();
    auto key_name = std::make_shared<std::string>();
    // The bookmarks arrive as item 40 of class 1. The phone then waits for one push, which must be
    // the key item, and acknowledges it before the closing Bye.
    phone_plays(approving({send(core::ItemStart{1, 0, 40, 1, static_cast<std::uint32_t>(bookmarks.size()),
                                                core::SecretString("wallet/bookmarks")}),
                           send(core::StreamData{1, bookmarks}), send(core::ClassDone{0}), send(core::ClassDone{255}),
                           expect_that("the key item",
                                       [key_record, key_name](const PhoneReceived& got) {
                                           // An empty string means the message matched; any other
                                           // text is the reason it did not. Item id 0 marks a push
                                           // for an item that has no id yet.
                                           auto* push = std::get_if<core::JournalPush>(&got.message);
                                           if (!push) return "not a push: " + describe_message(got.message);
                                           if (push->item_id != 0 || push->item_class != 0)
                                               return std::string("not a new class-0 item");
                                           *key_name = std::string(push->name.view());
                                           *key_record = core::to_plain(got.payload);
                                           return std::string();
                                       }),
                           send(core::EntryAck{1, kKeyItemId}), expect_kind<core::Bye>("close"), send(core::Bye{0})}));
    message("ready");
    message("remember", "1");
    connect_and_approve();
    // The argument has two parts split by a line break, and the passphrase is the second.
    message("cache-enable", std::string("0\n") + kPassphrase);
    // The wait ends once the phone's EntryAck has been handled. Before that the key item has no id
    // to compare with 77.
    ASSERT_TRUE(pump_until([&] { return state->visit.awaiting_ack.empty(); }));
    EXPECT_EQ(state->visit.items.id(WalletItem::HostCacheKey), kKeyItemId);
    leave();
    EXPECT_EQ(*key_name, core::host_cache_item_name(state->phone.link_identity->public_key));
    ASSERT_EQ(key_record->size(), core::kHostCacheKeyRecordSize);
    auto header = written_header();
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->has_passphrase);

    // The next start keeps the copy of the remembered phone; the phone hands the key back.
    state->visit.session.reset();
    // Dropping the state clears the bookmarks and the key held in memory, so the second visit has
    // to get them from the copy and from the phone.
    state.reset();
    start();
    // The path and clock went with the old state and must be set before open_visit_stores looks
    // for the copy.
    use_copy_file();
    open_visit_stores(*state, protector, pairing_path, Clutch{clutch_path});
    ASSERT_TRUE(state->local_copy.host_cache);
    // This script sends the key but no bookmarks, and holds before the last ClassDone. A bookmark
    // seen during the hold can therefore only come from the copy.
    phone_plays(approving({send(core::ItemStart{1, 0, kKeyItemId, 0, static_cast<std::uint32_t>(key_record->size()),
                                                core::SecretString(*key_name)}),
                           send(core::StreamData{1, core::to_secret(*key_record)}), send(core::ClassDone{0}),
                           hold("pushes"), send(core::ClassDone{255}), expect_kind<core::Bye>("close"),
                           send(core::Bye{0})}));
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(phone().wait_held("pushes"));
    ASSERT_TRUE(pump_until([&] { return state->local_copy.local_copy_needs_passphrase; }));
    // The phone's key alone does not open the copy; nothing is shown until the passphrase is given
    // too.
    EXPECT_TRUE(state->visit.items.bookmarks.empty());
    // Empties the toasts gathered so far, so that the next check sees only the answer to the wrong
    // passphrase.
    new_toasts();
    message("cache-pass", "not my passphrase");
    EXPECT_EQ(new_toasts(), std::vector<std::string>{"That passphrase is not right."});
    message("cache-pass", kPassphrase);
    ASSERT_EQ(state->visit.items.bookmarks.size(), 1u) << "the bookmark came from the copy";
    EXPECT_EQ(state->visit.items.bookmarks[0].url.view(), "https://example.org/");
    // Only the successful try counts: the wrong passphrase applied nothing and left the copy
    // waiting for another.
    EXPECT_EQ(state->local_copy_applied, 1u);
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    EXPECT_TRUE(state->local_copy.host_cache) << "the key came, so the copy stays";
    leave();
    header = written_header();
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->has_passphrase);
}

}  // namespace
}  // namespace orva::desktop::test
