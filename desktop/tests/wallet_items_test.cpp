/*
 * Feeds encoded wallet items to apply_arrived_item() and checks what the visit, the engine and the
 * UI state take from them. An item's id and its content are handled apart: the id may be taken
 * while the content is refused, because it is damaged, a write is pending, a save is due or a
 * fetched copy came first. The later tests cover how acknowledgements fill in missing ids and how
 * the end of a session clears the items. Tests built on the fixture start with a live link but do
 * not have the ready flag set for them, which decides whether a push may replace a fetched item.
 */
#include "visit/wallet_items.hpp"

#include <nlohmann/json.hpp>

#include "app/state_push.hpp"
#include "support/wallet_fixture.hpp"

namespace orva::desktop::test {
namespace {

// The encoders return SecretBytes while the arrival helpers here take core::Bytes, so the test
// data is copied over.
core::Bytes plain(const core::SecretBytes& bytes) { return core::Bytes(bytes.begin(), bytes.end()); }
core::Bytes text_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

core::Bytes bookmarks_item(std::vector<std::pair<std::string, std::string>> entries) {
    std::vector<core::BookmarkEntry> list;
    for (auto& [title, url] : entries) list.push_back({core::SecretString(title), core::SecretString(url)});
    return plain(*core::encode_bookmarks(list));
}

class ArrivingItems : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        state->visit.link_state = LinkState::Live;
    }
    // The fourth argument 0 makes this a push that nobody asked for. The fetch test further down
    // passes 7 there, and the two are recorded in different id sets.
    void pushed(std::string_view name, const core::Bytes& bytes, std::uint32_t id) {
        apply_arrived_item(*state, name, bytes, 0, id, 1);
    }
    std::string last_error() const { return state->errors.lines().empty() ? "" : state->errors.lines().back(); }
};

// Each item gets its own id, from 11 to 20, so an id stored under the wrong kind would show up in
// the checks.
TEST_F(ArrivingItems, EachKindIsTakenIn) {
    pushed("wallet/bookmarks", bookmarks_item({{"News", "https://news.example/"}}), 11);
    std::vector<core::LoginEntry> logins;
    logins.push_back({core::SecretString("mail.example"), core::SecretString("ann"), core::SecretString("pw"), {}, 1});
    pushed("wallet/logins", plain(*core::encode_logins(logins)), 12);
    core::History history;
    history.on = true;
    core::history_add_visit(history, "https://a.example/", "A", 10);
    pushed("wallet/history", plain(*core::encode_history(history)), 13);
    // The pair is language and text size. It comes back as "es" and 125 in the UI state, and as a
    // page zoom of 125 / 100 = 1.25 in the engine log.
    pushed("wallet/display", plain(*core::encode_display_settings({1, 125})), 14);
    // The first number becomes the idle minutes and the second the egg hours.
    pushed("wallet/session", plain(*core::encode_session_settings({30, 72})), 15);
    pushed("wallet/theme", text_bytes("ember"), 16);
    pushed("wallet/folders", text_bytes("{\"f\":[]}"), 17);
    pushed("wallet/home", text_bytes("{\"h\":1}"), 18);
    pushed("wallet/tabs", text_bytes("{\"t\":1}"), 19);
    std::vector<core::CookieEntry> cookies(1);
    cookies[0].name = core::SecretString("sid");
    cookies[0].domain = core::SecretString("news.example");
    pushed("wallet/cookies", plain(*core::encode_cookies(cookies)), 20);

    const auto& items = state->visit.items;
    EXPECT_EQ(items.id(WalletItem::Bookmarks), 11u);
    EXPECT_EQ(items.id(WalletItem::Logins), 12u);
    EXPECT_EQ(items.id(WalletItem::History), 13u);
    EXPECT_EQ(items.id(WalletItem::Display), 14u);
    EXPECT_EQ(items.id(WalletItem::Session), 15u);
    EXPECT_EQ(items.id(WalletItem::Theme), 16u);
    EXPECT_EQ(items.id(WalletItem::Folders), 17u);
    EXPECT_EQ(items.id(WalletItem::Cookies), 20u);
    // Items such as wallet/home are kept in a map by name, with their id beside the text, instead
    // of in the id table used by the kinds above.
    EXPECT_EQ(items.named.at("wallet/home").id, 18u);
    ASSERT_EQ(items.logins.size(), 1u);
    EXPECT_EQ(items.logins[0].password.view(), "pw");
    EXPECT_EQ(state->visit.idle_minutes, 30);
    EXPECT_EQ(state->visit.egg_hours, 72);
    EXPECT_EQ(state->visit.look, "ember");
    EXPECT_EQ(engine.ui->scripts.empty(), false);
    EXPECT_TRUE(items.wallet_cookies);
    // The cookies are handed on to the open page as well as noted in the visit.
    EXPECT_EQ(engine.page->cookies.size(), 1u);
    EXPECT_EQ(state->items_received, 10u);
    EXPECT_EQ(items.session_item_ids.size(), 10u);
    EXPECT_TRUE(no_new_errors());

    auto ui = ui_state();
    EXPECT_EQ(ui["bookmarks"][0]["u"], "https://news.example/");
    EXPECT_EQ(ui["history"]["count"], 1);
    EXPECT_EQ(ui["history"]["on"], true);
    EXPECT_EQ(ui["display"]["lang"], "es");
    EXPECT_EQ(ui["display"]["size"], 125);
    EXPECT_EQ(ui["look"], "ember");
    EXPECT_EQ(items.folders_text, "{\"f\":[]}");
    EXPECT_EQ(named_text("wallet/home"), "{\"h\":1}");
    EXPECT_EQ(named_text("wallet/tabs"), "{\"t\":1}");
    EXPECT_EQ(ui["logins"]["all"][0]["u"], "ann");
    // Works on one copy of the log, so that begin() and end() belong to the same container.
    auto log = *engine.log;
    EXPECT_NE(std::find(log.begin(), log.end(), "page.zoom 1.250000"), log.end());
}

TEST_F(ArrivingItems, DamagedRecordsAreRefusedWithTheirMessageAndChangeNothing) {
    // Sets known good values first. They must still stand after the damaged records, which shows
    // that decoding finishes before anything is replaced.
    pushed("wallet/bookmarks", bookmarks_item({{"Kept", "https://kept.example/"}}), 11);
    state->visit.idle_minutes = 5;
    state->visit.look = "sand";
    struct Case {
        const char* name;
        const char* message;  // the error-ring line begins with it
    };
    const std::vector<Case> cases = {
        {"wallet/bookmarks", "bookmarks item unreadable: "}, {"wallet/logins", "logins item unreadable: "},
        {"wallet/history", "history item unreadable: "},     {"wallet/display", "display settings unreadable: "},
        {"wallet/session", "session settings unreadable: "}, {"wallet/sensitive", "sensitive-sites item unreadable: "},
    };
    for (const auto& c : cases) {
        pushed(c.name, text_bytes("ORXX9 damaged"), 30);
        EXPECT_TRUE(last_error().starts_with(c.message)) << c.name << ": " << last_error();
        // The line must be longer than its prefix, so the reason for the failure follows the
        // message.
        EXPECT_GT(last_error().size(), std::string(c.message).size()) << c.name;
    }
    ASSERT_EQ(state->visit.items.bookmarks.size(), 1u);
    EXPECT_EQ(state->visit.items.bookmarks[0].url.view(), "https://kept.example/");
    EXPECT_EQ(state->visit.idle_minutes, 5);
    EXPECT_FALSE(state->visit.display_settings);

    auto errors = state->errors.lines().size();
    pushed("wallet/theme", text_bytes("neon"), 31);  // an unknown look changes nothing, silently
    // These two bytes are not valid UTF-8. They are ignored in the same way as an unknown look.
    pushed("wallet/theme", core::Bytes{0xff, 0xfe}, 31);
    EXPECT_EQ(state->visit.look, "sand");
    EXPECT_EQ(state->errors.lines().size(), errors);
}

TEST_F(ArrivingItems, NotesAreReadOnlyWhileShown) {
    pushed("wallet/notes", text_bytes("damaged"), 40);
    // The id is taken although the content is not decoded, so the damaged bytes raise no error
    // until notes are shown.
    EXPECT_EQ(state->visit.items.id(WalletItem::Notes), 40u);
    EXPECT_TRUE(no_new_errors());
    state->visit.items.notes_shown = true;
    pushed("wallet/notes", text_bytes("damaged"), 40);
    EXPECT_TRUE(last_error().starts_with("notes item unreadable: "));
}

TEST_F(ArrivingItems, FoldersAndNamedTextsOverTheLimitOrNotUtf8BecomeNone) {
    std::string at_limit(65'536, 'a');
    pushed("wallet/folders", text_bytes(at_limit), 17);
    EXPECT_EQ(state->visit.items.folders_text->size(), 65'536u);
    // One byte over 65,536. The text accepted just before is dropped, not kept, so a reader sees
    // none instead of an outdated one.
    pushed("wallet/folders", text_bytes(at_limit + "a"), 17);
    EXPECT_FALSE(state->visit.items.folders_text);
    // 0xc3 opens a two-byte UTF-8 character whose second byte is missing. The entry itself still
    // exists afterwards, but without a text.
    pushed("wallet/home", core::Bytes{'{', 0xc3}, 18);
    EXPECT_FALSE(state->visit.items.named.at("wallet/home").text);
}

TEST_F(ArrivingItems, APushWhileAWriteAwaitsItsAcknowledgementKeepsTheShellsCopy) {
    state->visit.wallet_ready = true;
    state->visit.url = "https://mine.example/";
    message("bookmark");
    ASSERT_EQ(writer.awaiting.size(), 1u);
    // The phone may have sent this list before it saw the pending write. Taking its content would
    // lose the new bookmark, so just the id is accepted.
    pushed("wallet/bookmarks", bookmarks_item({{"Old", "https://old.example/"}}), 11);
    EXPECT_EQ(state->visit.items.id(WalletItem::Bookmarks), 11u);
    ASSERT_EQ(state->visit.items.bookmarks.size(), 1u);
    EXPECT_EQ(state->visit.items.bookmarks[0].url.view(), "https://mine.example/");
    writer.acknowledge(*state, 1, 11);
    // With the write acknowledged, nothing local is at risk and the pushed list replaces the
    // shell's copy.
    pushed("wallet/bookmarks", bookmarks_item({{"Both", "https://mine.example/"}, {"B", "https://b.example/"}}), 11);
    EXPECT_EQ(state->visit.items.bookmarks.size(), 2u);
}

TEST_F(ArrivingItems, HistoryWithASaveDueKeepsTheNewerVisits) {
    state->visit.items.history.on = true;
    core::history_add_visit(state->visit.items.history, "https://new.example/", "N", 50);
    state->visit.items.history_save_due = true;
    // An empty history that is switched off. If it were applied, the visit still waiting to be
    // saved would be lost.
    core::History older;
    pushed("wallet/history", plain(*core::encode_history(older)), 13);
    EXPECT_EQ(state->visit.items.id(WalletItem::History), 13u);
    EXPECT_EQ(state->visit.items.history.visits.size(), 1u);
}

TEST_F(ArrivingItems, AFetchedItemIsNotOverwrittenByAPushBeforeTheWalletIsReady) {
    // A fetched item enters held_item_ids but not session_item_ids, which is filled by pushes.
    apply_arrived_item(*state, "wallet/bookmarks", bookmarks_item({{"F", "https://fetched.example/"}}), 7, 11, 1);
    EXPECT_TRUE(state->visit.items.held_item_ids.contains(11));
    EXPECT_FALSE(state->visit.items.session_item_ids.contains(11));
    // The Wallet is not ready yet, so the push adds its id to the session set and counts as
    // received while the fetched content stays.
    pushed("wallet/bookmarks", bookmarks_item({{"P", "https://pushed.example/"}}), 11);
    EXPECT_EQ(state->visit.items.bookmarks[0].url.view(), "https://fetched.example/");
    EXPECT_TRUE(state->visit.items.session_item_ids.contains(11));
    EXPECT_EQ(state->items_received, 2u);
    // Once the Wallet is ready, a push of the same item replaces the content.
    state->visit.wallet_ready = true;
    pushed("wallet/bookmarks", bookmarks_item({{"P", "https://pushed.example/"}}), 11);
    EXPECT_EQ(state->visit.items.bookmarks[0].url.view(), "https://pushed.example/");
}

TEST_F(ArrivingItems, SaveCopyKeysKeepOnlyTheirIdAndUnknownNamesChangeNothing) {
    pushed("cache/0123", text_bytes("another computer's key"), 49);
    // The name belongs to another computer. Taking its id here would make forgetting the phone
    // delete the wrong key item.
    EXPECT_FALSE(state->visit.items.id(WalletItem::HostCacheKey));
    pushed(core::host_cache_item_name(state->phone.link_identity->public_key), text_bytes("key"), 50);
    pushed("wallet/unknown", text_bytes("x"), 51);
    // Names must match exactly: a known name with one more letter is treated as unknown.
    pushed("wallet/bookmarksx", bookmarks_item({}), 52);
    EXPECT_EQ(state->items_received, 2u);  // a "cache/" item is not counted
    // Forgetting the phone deletes this computer's key item by this id.
    EXPECT_EQ(state->visit.items.id(WalletItem::HostCacheKey), 50u);
    // Clears the one id that was expected, so that the loop can require every remaining slot to be
    // empty.
    state->visit.items.id(WalletItem::HostCacheKey).reset();
    for (const auto& id : state->visit.items.ids) EXPECT_FALSE(id);
    EXPECT_TRUE(no_new_errors());
}

TEST(WriteAcknowledged, FillsTheIdsOfTheCreationsItAcknowledges) {
    WalletItems items;
    // Bookmarks and wallet/home share sequence 4 and history has 5. Acknowledging 4 must settle
    // both of the first two and leave history pending.
    items.creation_of(WalletItem::Bookmarks) = 4;
    items.creation_of(WalletItem::History) = 5;
    items.named["wallet/home"].creation = 4;
    note_write_acknowledged(items, 4, 21);
    EXPECT_EQ(items.id(WalletItem::Bookmarks), 21u);
    EXPECT_EQ(items.named["wallet/home"].id, 21u);
    EXPECT_FALSE(items.creation_of(WalletItem::Bookmarks));
    EXPECT_EQ(items.creation_of(WalletItem::History), 5u);
    EXPECT_TRUE(items.held_item_ids.contains(21));
    // Applied in an earlier session: the id was never told, the item stays writable with id 0.
    note_write_acknowledged(items, 5, 0);
    EXPECT_FALSE(items.creation_of(WalletItem::History));
    EXPECT_FALSE(items.id(WalletItem::History));
    // An id of 0 means that none was told, so it must not be remembered as the id of a held item.
    EXPECT_FALSE(items.held_item_ids.contains(0));
}

TEST_F(ArrivingItems, ItemsLeaveWithTheVisit) {
    pushed("wallet/bookmarks", bookmarks_item({{"News", "https://news.example/"}}), 11);
    state->visit.items.login_offer = core::LoginEntry{};
    // A pending creation must go with the session too. Left behind, it would block the first write
    // of logins in the next visit.
    state->visit.items.creation_of(WalletItem::Logins) = 3;
    reset_after_session(*state);
    EXPECT_TRUE(state->visit.items.bookmarks.empty());
    EXPECT_FALSE(state->visit.items.login_offer);
    EXPECT_FALSE(state->visit.items.id(WalletItem::Bookmarks));
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Logins));
    EXPECT_TRUE(state->visit.items.session_item_ids.empty());
    EXPECT_TRUE(ui_state()["bookmarks"].empty());
}

}  // namespace
}  // namespace orva::desktop::test
