/*
 * Sends wallet commands to the shell as messages and compares three results: the toasts, the items
 * held in state->visit.items, and the writes recorded in writer.puts. writer.route chooses how a
 * write ends, and no value means that it was not recorded. The first write of an item carries id 0
 * and stays pending until writer.acknowledge() supplies an id, so tests that write twice
 * acknowledge in between or expect a refusal. History takes a longer path: page-load events add
 * visits and mark a save as due, and on_tick() writes it.
 */
#include "commands/wallet_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/loop.hpp"
#include "app/state_push.hpp"
#include "support/wallet_fixture.hpp"
#include "app/event_handler.hpp"

namespace orva::desktop::test {
namespace {

constexpr const char* kSaved = "Bookmark saved to your Wallet.";
constexpr const char* kSealed = "Bookmark sealed as an egg. It hatches into your Wallet when you reconnect.";
constexpr const char* kKept = "Bookmark kept until you reconnect (strict mode: not sealed).";
constexpr const char* kOpenToSave = "Open your Wallet to save bookmarks.";
constexpr const char* kNotSaved = "Bookmark not saved. Try again in a moment.";

class WalletCommands : public WalletShellTest {
protected:
    // A save needs both a suitable link state and the ready flag: the case table below has a live
    // link without the flag that is refused. approved_at stays untouched, so a test about
    // reconnecting must set it itself.
    void open_wallet(LinkState link = LinkState::Live) {
        state->visit.link_state = link;
        state->visit.wallet_ready = true;
    }
    // Changes the address in the visit and in the engine page but sends no load event. Tests that
    // need a history visit must follow it with event::PageLoaded.
    void show_page(const std::string& url, const std::string& title = "A page") {
        state->visit.url = url;
        state->visit.title = title;
        if (engine.page) engine.page->uri = url;
    }
    // The index must name a bookmarks write that was recorded: at() throws past the end, and the
    // decoded result is used without a check.
    std::vector<core::BookmarkEntry> stored_bookmarks(std::size_t put) {
        return *core::decode_bookmarks(writer.puts.at(put).payload);
    }
};

// Runs one bookmark command per combination of link state, ready flag, strict mode and write
// outcome.
TEST_F(WalletCommands, BookmarkByStateAndWriteRoute) {
    struct Case {
        const char* name;
        LinkState link;
        bool ready;
        bool strict;
        // What the writer reports for the write. An empty value means not recorded, and then the
        // bookmark must be gone again from memory and from the UI state.
        std::optional<WriteRoute> outcome;
        std::vector<std::string> toasts;
        std::size_t bookmarks;  // in the shell and the UI state afterwards
        std::size_t puts;
        bool after_drop = false;  // the visit was approved before: an attempt from lost
    };
    // Approving appears twice with opposite results. Without an earlier approval the save is
    // refused, but with approved_at set the same state counts as a lost link and the change is
    // sealed. Kept gives a toast in strict mode and none otherwise.
    const std::vector<Case> cases = {
        {"live", LinkState::Live, true, false, WriteRoute::Sent, {kSaved}, 1, 1},
        {"lost and sealed", LinkState::Lost, true, false, WriteRoute::Sealed, {kSealed}, 1, 1},
        {"lost, strict", LinkState::Lost, true, true, WriteRoute::Kept, {kKept}, 1, 1},
        {"lost, guest or clutch full", LinkState::Lost, true, false, WriteRoute::Kept, {}, 1, 1},
        {"write not recorded", LinkState::Live, true, false, std::nullopt, {kNotSaved}, 0, 0},
        {"wallet not ready", LinkState::Live, false, false, WriteRoute::Sent, {kOpenToSave}, 0, 0},
        {"anonymous", LinkState::Anonymous, false, false, WriteRoute::Sent, {kOpenToSave}, 0, 0},
        {"waiting for approval", LinkState::Approving, true, false, WriteRoute::Sent, {kOpenToSave}, 0, 0},
        {"reconnecting", LinkState::Connecting, true, false, WriteRoute::Sealed, {kSealed}, 1, 1, true},
        {"reconnected, phone asking", LinkState::Approving, true, false, WriteRoute::Sealed, {kSealed}, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state. Without this reset the page saved by the first case would
        // already be bookmarked in the second, and its creation would still be pending.
        clear_wallet_items(state->visit.items);
        writer.puts.clear();
        writer.route = c.outcome;
        state->visit.link_state = c.link;
        state->visit.wallet_ready = c.ready;
        state->phone.strict_mode = c.strict;
        state->visit.approved_at.reset();
        if (c.after_drop) state->visit.approved_at = now;
        // The title contains a closing script tag, so the comparison with ui_state() below also
        // shows that such text reaches the UI state unchanged.
        show_page("https://news.example/a?b=1", "News </script>");
        // Drops the toasts collected so far, so that the next call returns just those of this
        // command.
        toasts();
        message("bookmark");
        EXPECT_EQ(toasts(), c.toasts);
        EXPECT_EQ(state->visit.items.bookmarks.size(), c.bookmarks);
        EXPECT_EQ(ui_state()["bookmarks"].size(), c.bookmarks);
        ASSERT_EQ(writer.puts.size(), c.puts);
        if (c.puts) {
            EXPECT_EQ(writer.puts[0].name, "wallet/bookmarks");
            EXPECT_EQ(writer.puts[0].item_class, 1);
            // Id 0 marks a creation, since no id is known for the item yet.
            EXPECT_EQ(writer.puts[0].item_id, 0u);
            auto stored = stored_bookmarks(0);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].url.view(), "https://news.example/a?b=1");
            EXPECT_EQ(ui_state()["bookmarks"][0],
                      (nlohmann::json{{"t", "News </script>"}, {"u", "https://news.example/a?b=1"}}));
        }
    }
}

TEST_F(WalletCommands, OnlyHttpsPagesAreBookmarkedAndOnlyOnce) {
    open_wallet();
    // Each address fails in its own way: no web page, plain http even on the local machine, a
    // scheme with one slash missing, and another protocol.
    for (auto url : {"about:blank", "http://127.0.0.1:8080/", "https:/", "ftp://x.example/"}) {
        show_page(url);
        message("bookmark");
        EXPECT_EQ(toasts(), std::vector<std::string>{"Only a secure (https) page that opened can be bookmarked."})
            << url;
    }
    EXPECT_TRUE(writer.puts.empty());
    show_page("https://a.example/");
    message("bookmark");
    // Settles the creation first, so the second attempt can be refused for the duplicate address
    // and not for a pending write.
    writer.acknowledge(*state, 1, 40);
    toasts();
    message("bookmark");  // the same address again
    EXPECT_EQ(toasts(), std::vector<std::string>{"This page is already in your bookmarks."});
    EXPECT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(state->visit.items.bookmarks.size(), 1u);
}

TEST_F(WalletCommands, AFirstWriteBlocksTheItemUntilItsCreationIsAcknowledged) {
    open_wallet();
    show_page("https://a.example/");
    message("bookmark");
    // The marker holds the sequence number of the creating write, here 1. The acknowledgement is
    // matched by that number.
    EXPECT_EQ(state->visit.items.creation_of(WalletItem::Bookmarks), 1u);
    show_page("https://b.example/");
    toasts();
    message("bookmark");
    // A pending creation is refused with the same toast as a closed Wallet. A second write with id
    // 0 could otherwise create the item twice.
    EXPECT_EQ(toasts(), std::vector<std::string>{kOpenToSave});
    EXPECT_EQ(writer.puts.size(), 1u);

    writer.acknowledge(*state, 1, 77);
    EXPECT_EQ(state->visit.items.id(WalletItem::Bookmarks), 77u);
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Bookmarks));
    // The page is still b.example, so this repeats the refused command and now succeeds with the
    // acknowledged id 77.
    message("bookmark");
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 77u);
    // A write carries the whole list, not just the new entry: a.example and b.example.
    EXPECT_EQ(stored_bookmarks(1).size(), 2u);
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Bookmarks));  // a known id marks nothing
}

TEST_F(WalletCommands, ADeletionIsUndoneWhenTheWriteIsNotRecorded) {
    open_wallet();
    // A known id makes the deletions below updates of item 9, so no pending creation can block the
    // second one.
    state->visit.items.id(WalletItem::Bookmarks) = 9;
    for (auto url : {"https://a.example/", "https://b.example/", "https://c.example/"})
        state->visit.items.bookmarks.push_back({core::SecretString("t"), core::SecretString(url)});

    // From here the writer records nothing, so the shell has to put the removed entry back at
    // index 1, not at the end.
    writer.route.reset();
    message("bookmark-delete", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Bookmark not deleted. Try again in a moment."});
    ASSERT_EQ(state->visit.items.bookmarks.size(), 3u);
    EXPECT_EQ(state->visit.items.bookmarks[1].url.view(), "https://b.example/");  // back in its place

    writer.route = WriteRoute::Sent;
    // A leading plus sign is accepted, so this deletes index 1. Of a, b and c, a and c remain,
    // which puts c at index 1 of the stored list.
    message("bookmark-delete", "+1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Bookmark deleted: t."});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].item_id, 9u);
    auto stored = stored_bookmarks(0);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].url.view(), "https://c.example/");
    EXPECT_EQ(ui_state()["bookmarks"].size(), 2u);

    // Two bookmarks remain, so the valid indexes are 0 and 1. The bad arguments write nothing and
    // show no toast, as the next toasts() call returns just the refusal that follows them.
    for (auto argument : {"2", "-1", "", "1 ", "x"}) message("bookmark-delete", argument);  // 2 == size
    EXPECT_EQ(writer.puts.size(), 1u);
    state->visit.link_state = LinkState::Anonymous;
    message("bookmark-delete", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet to change bookmarks."});
}

TEST_F(WalletCommands, HistoryRecordingAndItsRefusals) {
    message("history", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet to change history."});
    state->visit.guest_until = now + std::chrono::minutes(30);
    open_wallet();
    message("history", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"History is not kept in a guest session."});
    state->visit.guest_until.reset();

    // Switching history on writes at once instead of waiting for a tick, which is why no save is
    // due afterwards.
    message("history", "1");
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/history");
    EXPECT_EQ(writer.puts[0].item_class, 2);
    EXPECT_TRUE(core::decode_history(writer.puts[0].payload)->on);
    EXPECT_FALSE(state->visit.items.history_save_due);
    writer.acknowledge(*state, 1, 12);

    show_page("https://a.example/", "A");
    on_user_event(*state, event::PageLoaded{true}, control);
    show_page("https://b.example/", "B");
    on_user_event(*state, event::PageLoaded{true}, control);
    // The two loads only mark the save as due, and one tick then writes both visits together.
    EXPECT_TRUE(state->visit.items.history_save_due);
    auto history = ui_state()["history"];
    EXPECT_EQ(history["count"], 2);
    EXPECT_EQ(history["recent"][0]["u"], "https://b.example/");

    on_tick(*state, control);  // the tick writes the due save
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 12u);
    EXPECT_EQ(core::decode_history(writer.puts[1].payload)->visits.size(), 2u);

    message("history-clear");
    // The count goes from 2 to 4, so index 3 is the last write, the one that leaves history on and
    // empty.
    ASSERT_EQ(writer.puts.size(), 4u);  // off, then on
    auto cleared = core::decode_history(writer.puts[3].payload);
    EXPECT_TRUE(cleared->on);
    EXPECT_TRUE(cleared->visits.empty());

    message("history", "0");
    EXPECT_FALSE(core::decode_history(writer.puts.back().payload)->on);
    auto puts = writer.puts.size();
    message("history-clear");  // history is off: nothing
    EXPECT_EQ(writer.puts.size(), puts);
}

// Every write on a lost link could become an egg, so history visits pile up in memory until the
// link is live again.
TEST_F(WalletCommands, HistoryWaitsForTheLinkInsteadOfSealingEveryPageLoad) {
    open_wallet();
    state->visit.items.history.on = true;
    state->visit.items.id(WalletItem::History) = 5;
    state->visit.link_state = LinkState::Lost;
    writer.route = WriteRoute::Sealed;
    for (int i = 0; i < 20; ++i) {
        show_page("https://a.example/" + std::to_string(i));
        on_user_event(*state, event::PageLoaded{true}, control);
        on_tick(*state, control);
    }
    EXPECT_TRUE(writer.puts.empty());  // no egg per page load
    EXPECT_TRUE(state->visit.items.history_save_due);

    state->visit.link_state = LinkState::Live;  // reconnected
    writer.route = WriteRoute::Sent;
    on_tick(*state, control);
    ASSERT_EQ(writer.puts.size(), 1u);
    // The twenty loads end up in one write that holds all twenty visits.
    EXPECT_EQ(core::decode_history(writer.puts[0].payload)->visits.size(), 20u);
    EXPECT_FALSE(state->visit.items.history_save_due);

    // A visit that ends while the link is lost may still seal its history once.
    state->visit.link_state = LinkState::Lost;
    show_page("https://b.example/");
    on_user_event(*state, event::PageLoaded{true}, control);
    // Called directly with true, the save goes out on a lost link, where the ticks above wrote
    // nothing.
    save_history_item(*state, true);
    EXPECT_EQ(writer.puts.size(), 2u);
}

TEST_F(WalletCommands, APendingHistorySaveStaysDueWhenNotRecorded) {
    open_wallet();
    state->visit.items.history.on = true;
    // The first tick fails to record the save. The due flag must survive that, or the visit would
    // not be written by the next tick.
    writer.route.reset();
    show_page("https://a.example/");
    on_user_event(*state, event::PageLoaded{true}, control);
    on_tick(*state, control);
    EXPECT_TRUE(state->visit.items.history_save_due);
    writer.route = WriteRoute::Sent;
    on_tick(*state, control);
    EXPECT_FALSE(state->visit.items.history_save_due);
    EXPECT_EQ(writer.puts.size(), 1u);
}

TEST_F(WalletCommands, ItemSetStoresOnlyTheUisOwnJsonItems) {
    open_wallet();
    // One brace plus 65,535 letters makes exactly 65,536 bytes, the largest text accepted. It is
    // not valid JSON, so its acceptance below shows that the text is not fully parsed.
    std::string big = "{" + std::string(65'535, 'x');
    // The argument is a name, a line break and the text. Refused here are a name not open to this
    // command, a text that is no object, a missing line break, an empty text, and 65,537 bytes.
    for (std::string argument :
         {std::string("wallet/notes\n{}"), std::string("wallet/home\n[1]"), std::string("wallet/home"),
          std::string("wallet/home\n"), "wallet/home\n" + big + "x"}) {
        message("item-set", argument);
    }
    EXPECT_TRUE(writer.puts.empty());
    message("item-set", "wallet/home\n" + big);  // 65,536 bytes
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].item_class, 2);
    EXPECT_EQ(writer.puts[0].payload.size(), 65'536u);
    message("item-set", "wallet/home\n{\"b\":2}");  // creation still pending
    EXPECT_EQ(writer.puts.size(), 1u);
    writer.acknowledge(*state, 1, 31);
    message("item-set", "wallet/home\n{\"b\":2}");
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 31u);
    EXPECT_EQ(named_text("wallet/home"), "{\"b\":2}");
    EXPECT_FALSE(named_text("wallet/tabs"));

    // A guest session refuses the write even though wallet/tabs has no pending creation, so the
    // count stays at 2.
    state->visit.guest_until = now + std::chrono::minutes(30);
    message("item-set", "wallet/tabs\n{}");
    EXPECT_EQ(writer.puts.size(), 2u);
}

TEST_F(WalletCommands, OpenBookmarkAndRecentPageGoThroughTheSafeAddressRule) {
    state->visit.items.bookmarks.push_back({core::SecretString("a"), core::SecretString("https://a.example/")});
    // Being stored in the Wallet does not exempt an address from the rule: this http entry is
    // blocked when opened.
    state->visit.items.bookmarks.push_back({core::SecretString("x"), core::SecretString("http://x.example/")});
    message("open-bookmark", "0");
    EXPECT_EQ(engine.page->uri, "https://a.example/");
    toasts();
    message("open-bookmark", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Blocked: Orva opens secure (https) pages only."});
    message("open-bookmark", "2");
    EXPECT_EQ(engine.page->uri, "https://a.example/");

    state->visit.items.history.on = true;
    // Visits run from h0 to h9 with rising times and are counted from the newest. Index 0 is
    // therefore h9 and index 7 is h2, while h1 at index 8 is out of reach.
    for (int i = 0; i < 10; ++i)
        core::history_add_visit(state->visit.items.history, "https://h" + std::to_string(i) + ".example/", "h",
                                100 + i);
    message("open-recent", "0");
    EXPECT_EQ(engine.page->uri, "https://h9.example/");
    message("open-recent", "7");
    EXPECT_EQ(engine.page->uri, "https://h2.example/");
    message("open-recent", "8");  // only 8 recent pages count
    EXPECT_EQ(engine.page->uri, "https://h2.example/");
}

}  // namespace
}  // namespace orva::desktop::test
