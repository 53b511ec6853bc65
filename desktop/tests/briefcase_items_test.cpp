/*
 * Feeds hand-made session events to a wallet shell's state and checks what they leave in the
 * Briefcase, in the item-id records and among the scripts run on the page. The fixture's helpers
 * turn short arguments into events for on_session_event, and its readers give the files back as
 * JSON and pick out the thumbnail scripts. Reading the scripts uses them up, so a test reads once
 * to drop earlier ones before the step it wants to watch. Two tests also write pending files
 * straight into the state.
 */
#include "visit/briefcase_items.hpp"

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "visit/session_events.hpp"
#include "support/wallet_fixture.hpp"

namespace orva::desktop::test {
namespace {

namespace ev = core::session_event;
using nlohmann::json;

core::Bytes text_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

class BriefcaseArrivals : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        // The base class builds the state first; the link is then marked live by hand, as no real
        // session is opened here.
        state->visit.link_state = LinkState::Live;
    }
    // A request_id of 0 stands for an item pushed unasked; a test passes another number to play
    // the answer to a read request.
    void arrived(std::string_view name, const core::Bytes& bytes, std::uint32_t id, std::uint32_t request_id = 0) {
        on_session_event(*state, ev::ItemArrived{core::SecretString(name), core::to_secret(bytes), request_id, id, 4});
    }
    void listed(std::string_view name, std::uint64_t size, std::uint32_t id) {
        on_session_event(*state, ev::ItemListed{core::SecretString(name), size, id, 5});
    }
    void gone(std::uint32_t id) { on_session_event(*state, ev::ItemGone{id}); }
    /// The Briefcase's files as {"i","n","s","r"}: item id, name, size, and whether its bytes are
    /// still to be fetched.
    json briefcase() const {
        json out = json::array();
        for (const auto& file : state->visit.briefcase.files)
            out.push_back(
                {{"i", file.item_id}, {"n", std::string(file.name.view())}, {"s", file.size}, {"r", !file.bytes}});
        return out;
    }
    /// The orva.thumb calls among the scripts run since the last look.
    std::vector<std::string> thumb_calls() {
        // Scripts of other kinds are dropped here as well, so a test that needs those must call
        // new_ui_scripts itself.
        std::vector<std::string> out;
        for (auto& script : new_ui_scripts())
            if (script.starts_with("orva.thumb(")) out.push_back(script);
        return out;
    }
};

TEST_F(BriefcaseArrivals, AFileArrivingTwiceWithOneIdLeavesOneEntryTheLaterAtTheEnd) {
    arrived("briefcase/a.txt", text_bytes("first"), 5);
    arrived("briefcase/c.txt", text_bytes("cc"), 6);
    arrived("briefcase/a2.txt", text_bytes("second!"), 5);
    // The second arrival with id 5 removes a.txt and appends a2.txt, so id 6 moves to the front.
    EXPECT_EQ(briefcase(),
              json::parse(R"([{"i":6,"n":"c.txt","s":2,"r":false},{"i":5,"n":"a2.txt","s":7,"r":false}])"));
    ASSERT_EQ(state->visit.briefcase.files.size(), 2u);
    EXPECT_EQ(core::to_plain(*state->visit.briefcase.files[1].bytes), text_bytes("second!"));
    // Pushed whole items count as received and belong to this session.
    EXPECT_EQ(state->items_received, 3u);
    // The replaced file still counts: 5 + 2 + 7 = 14 bytes over three arrivals, though two files
    // remain.
    EXPECT_EQ(state->bytes_received, 14u);
    EXPECT_EQ(state->visit.items.session_item_ids, (std::set<std::uint32_t>{5, 6}));
}

TEST_F(BriefcaseArrivals, ListedItemsAreKeptWithoutBytesAndCountNowhere) {
    listed("briefcase/big.bin", 10'485'760, 9);
    listed("portable/0a1b2c", 53, 10);
    // With nothing after the prefix, the record is kept under an empty name.
    listed("portable/", 53, 11);
    listed("wallet/bookmarks", 40, 12);
    // The prefix must match up to its slash, so this name is not taken for a Briefcase file.
    listed("briefcasex/odd", 1, 13);
    EXPECT_EQ(briefcase(), json::parse(R"([{"i":9,"n":"big.bin","s":10485760,"r":true}])"));
    EXPECT_EQ(state->visit.items.portable_records,
              (std::map<std::string, std::uint32_t, std::less<>>{{"0a1b2c", 10}, {"", 11}}));
    EXPECT_EQ(state->items_received, 0u);
    EXPECT_EQ(state->bytes_received, 0u);
    EXPECT_TRUE(state->visit.items.session_item_ids.empty());
    // Listing wallet/bookmarks does not set the bookmarks id.
    EXPECT_FALSE(state->visit.items.id(WalletItem::Bookmarks));

    // Read later by request, the listed file gets its bytes in place of the listing.
    arrived("briefcase/big.bin", text_bytes("0123456789"), 9, 7);
    // The size now comes from the ten bytes that arrived and no longer from the listing's
    // 10,485,760.
    EXPECT_EQ(briefcase(), json::parse(R"([{"i":9,"n":"big.bin","s":10,"r":false}])"));
    EXPECT_TRUE(state->visit.items.held_item_ids.contains(9));
}

TEST_F(BriefcaseArrivals, AThumbnailGoesToThePageAndLeavesWithItsFile) {
    // Drops the scripts run so far, so that thumb_calls sees just the two arrivals below.
    new_ui_scripts();
    arrived("briefcase-thumb/photo.png", core::Bytes{0xff, 0xd8, 0xff}, 20);
    arrived("briefcase-thumb/photo.png", core::Bytes{0xff, 0xd8, 0xff, 0xe0}, 22);
    // Both arrivals reach the page, while the state keeps one entry per name. Three bytes ff d8 ff
    // encode to /9j/ without padding; the fourth byte, e0, adds 4A==.
    EXPECT_EQ(thumb_calls(),
              (std::vector<std::string>{R"(orva.thumb("photo.png","data:image/jpeg;base64,/9j/"))",
                                        R"(orva.thumb("photo.png","data:image/jpeg;base64,/9j/4A=="))"}));
    ASSERT_EQ(state->visit.briefcase.thumbnails.size(), 1u);
    EXPECT_EQ(core::to_plain(state->visit.briefcase.thumbnails.begin()->second), (core::Bytes{0xff, 0xd8, 0xff, 0xe0}));
    EXPECT_EQ(state->visit.briefcase.thumbnail_ids.find("photo.png")->second, 22u);
    EXPECT_TRUE(briefcase().empty());  // a thumbnail is not a file

    arrived("briefcase/photo.png", text_bytes("PNG"), 21);
    arrived("briefcase/keep.txt", text_bytes("k"), 23);
    new_ui_scripts();
    // The id given is the file's, 21, not the thumbnail's, 22: the thumbnail is found through the
    // file's name and goes with it.
    gone(21);
    auto scripts = new_ui_scripts();
    // The order counts: the page first clears the picture, then gets its new values. keep.txt has
    // no thumbnail and causes no call.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], R"(orva.thumb("photo.png",''))");
    EXPECT_TRUE(scripts[1].starts_with("orva.set("));
    EXPECT_TRUE(state->visit.briefcase.thumbnails.empty());
    EXPECT_EQ(briefcase(), json::parse(R"([{"i":23,"n":"keep.txt","s":1,"r":false}])"));

    gone(99);  // not a file of this Briefcase
    // An unknown id must not cause even a redraw of the page.
    EXPECT_TRUE(new_ui_scripts().empty());
}

TEST_F(BriefcaseArrivals, NamesFromThePhoneReachThePageEscaped) {
    new_ui_scripts();
    // The name holds a quote, a closing script tag and U+2028, which older JavaScript treats as a
    // line end inside a string. Each could break out of the script text if passed on as it is.
    arrived("briefcase-thumb/a\"</script>\xe2\x80\xa8.png", core::Bytes{1}, 30);
    arrived("briefcase/a\"</script>\xe2\x80\xa8.png", core::Bytes{1}, 31);
    auto calls = thumb_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "orva.thumb(\"a\\\"\\u003c/script>\\u2028.png\",\"data:image/jpeg;base64,AQ==\")");
    // Escaping happens on the way to the page; the stored name keeps its original bytes.
    EXPECT_EQ(briefcase()[0]["n"], "a\"</script>\xe2\x80\xa8.png");
}

TEST_F(BriefcaseArrivals, ItemGoneTakesTheFirstMatchingFileAndThePortableRecordsNamingIt) {
    listed("briefcase/one", 1, 40);
    listed("briefcase/two", 2, 41);
    listed("briefcase/three", 3, 42);
    listed("portable/d1", 53, 41);
    listed("portable/d2", 53, 43);
    // Gives a wallet item the same id as a file and a portable record, so one event has to clear
    // all three.
    state->visit.items.id(WalletItem::HostCacheKey) = 41;
    gone(41);
    EXPECT_EQ(briefcase(), json::parse(R"([{"i":40,"n":"one","s":1,"r":true},{"i":42,"n":"three","s":3,"r":true}])"));
    EXPECT_EQ(state->visit.items.portable_records, (std::map<std::string, std::uint32_t, std::less<>>{{"d2", 43}}));
    EXPECT_FALSE(state->visit.items.id(WalletItem::HostCacheKey));
}

TEST_F(BriefcaseArrivals, AnAcknowledgedFileJoinsTheBriefcaseAndAThumbnailKeepsItsId) {
    listed("briefcase/stale.txt", 9, 30);
    // The key 4 ties the pending file to the awaited name below and to the acknowledgement, which
    // brings the item id 30.
    state->visit.briefcase.pending.emplace(4, BriefcaseFile{core::SecretString("new.txt"),
                                                            core::to_secret(text_bytes("abc")), 3, 0});
    state->visit.awaiting_ack[4] = "briefcase/new.txt";
    state->visit.awaiting_ack[5] = "briefcase-thumb/new.txt";
    new_ui_scripts();
    on_session_event(*state, ev::EntryAcked{4, 30});
    EXPECT_TRUE(state->visit.briefcase.pending.empty());
    // The listed stale.txt held id 30 already, so the acknowledged file takes its place and does
    // not stand beside it.
    EXPECT_EQ(briefcase(), json::parse(R"([{"i":30,"n":"new.txt","s":3,"r":false}])"));
    auto scripts = new_ui_scripts();
    EXPECT_TRUE(std::ranges::any_of(scripts, [](const std::string& s) { return s.starts_with("orva.set("); }));

    on_session_event(*state, ev::EntryAcked{5, 31});
    EXPECT_EQ(state->visit.briefcase.thumbnail_ids.find("new.txt")->second, 31u);
    EXPECT_TRUE(state->visit.awaiting_ack.empty());
    // Acknowledging the thumbnail records its id 31 and adds no file.
    EXPECT_EQ(briefcase().size(), 1u);
}

TEST_F(BriefcaseArrivals, TheResetEmptiesTheBriefcaseAndThePortableRecords) {
    arrived("briefcase/a.txt", text_bytes("a"), 1);
    listed("briefcase/b.txt", 5, 2);
    arrived("briefcase-thumb/b.txt", core::Bytes{1, 2}, 3);
    listed("portable/d1", 53, 4);
    // Together with the events above, this puts at least one entry in each container checked
    // below, so an empty one shows that the reset cleared it.
    state->visit.briefcase.pending.emplace(9, BriefcaseFile{core::SecretString("c.txt"),
                                                            core::to_secret(text_bytes("c")), 1, 0});
    reset_after_session(*state);
    EXPECT_TRUE(state->visit.briefcase.files.empty());
    EXPECT_TRUE(state->visit.briefcase.thumbnails.empty());
    EXPECT_TRUE(state->visit.briefcase.thumbnail_ids.empty());
    EXPECT_TRUE(state->visit.briefcase.pending.empty());
    EXPECT_TRUE(state->visit.items.portable_records.empty());
    EXPECT_TRUE(briefcase().empty());
}

}  // namespace
}  // namespace orva::desktop::test
