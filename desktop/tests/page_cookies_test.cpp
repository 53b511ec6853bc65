// The page view's cookies on the fake engine with a recording write routine: when they are read,
// what is written back as "wallet/cookies", what a pushed record does to the page view, and the
// wipe of the page's browsing data when a visit ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "visit/page_cookies.hpp"
#include "wallet/records.hpp"
#include "support/wallet_fixture.hpp"
#include "app/event_handler.hpp"
#include "visit/wallet_items.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

// Flags not among the parameters keep the defaults of `CookieEntry`, so a test that needs
// `secure`, `expires` or `same_site` sets them afterwards. `path` comes before `value`: to give a
// value, the path must be spelled out too.
core::CookieEntry cookie(std::string name, std::string domain, std::string path = "/", std::string value = "v") {
    core::CookieEntry c;
    c.name = core::SecretString(name);
    c.value = core::SecretString(value);
    c.domain = core::SecretString(domain);
    c.path = core::SecretString(path);
    return c;
}

/// The page view's copies of the cookies.
std::vector<WebCookie> in_page(const std::vector<core::CookieEntry>& cookies) {
    std::vector<WebCookie> out;
    for (const auto& c : cookies) out.push_back(web_cookie_of(c));
    return out;
}

// Works for the Wallet's entries and the page view's copies alike, since both have a `name` with
// `view()`. The names are copied out in list order, so comparing the result also checks the order.
template <typename Cookie>
std::vector<std::string> names(const std::vector<Cookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) out.emplace_back(c.name.view());
    return out;
}

// Reads and wipes are held by the fake page view, so each test decides when they end. A capture
// goes `request_page_cookies`, then `answer`, then the posted event, and what it writes lands in
// `writer.puts`. A first write stays unacknowledged until the test calls `writer.acknowledge`.
class PageCookies : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        engine.page->hold_cookie_reads = true;
        engine.page->hold_clears = true;
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        // The read interval counts from here, so the first tick reads only after the test has
        // moved the clock far enough.
        state->views.last_cookie_read = now;
    }
    /// Moves the clock on and runs one tick.
    void tick_after(std::chrono::milliseconds elapsed) {
        now += elapsed;
        on_tick(*state, control);
    }
    /// Answers the waiting read with `cookies` and handles what it posted.
    void answer(std::vector<core::CookieEntry> cookies) {
        ASSERT_TRUE(engine.page->answer_cookie_read(in_page(cookies)));
        handle_posted();
    }
    // Counts since the start of the test, not since the last call, so the tests compare running
    // totals or take a difference.
    std::size_t reads() const {
        std::size_t n = 0;
        for (const auto& line : *engine.log) n += line == "page.read_cookies";
        return n;
    }
    std::size_t count(const std::string& entry) const {
        std::size_t n = 0;
        for (const auto& line : *engine.log) n += line == entry;
        return n;
    }
    // An `index` without a write throws from `at`. A payload that does not decode fails the test
    // and gives an empty list, so a check for emptiness cannot pass unnoticed on a broken record.
    std::vector<core::CookieEntry> written(std::size_t index) const {
        auto decoded = core::decode_cookies(writer.puts.at(index).payload);
        EXPECT_TRUE(decoded);
        return decoded ? std::move(*decoded) : std::vector<core::CookieEntry>{};
    }
    // Matches the whole line, so the reason in parentheses has to be exact too.
    bool has_error(const std::string& line) const {
        for (const auto& l : state->errors.lines())
            if (l == line) return true;
        return false;
    }
};

// Goes both ways through `web_cookie_of` and `cookie_entry_of`, because a value changed by the
// round trip would make an untouched cookie look different from the Wallet's record.
TEST(CookieConversion, ExpiryAndSameSiteCrossBetweenThePageViewAndTheWallet) {
    struct Case {
        std::int64_t wallet_expires;
        // Only the session marker becomes an absent expiry. 0 and -5 are real times, long past,
        // and must not turn into session cookies.
        std::optional<std::int64_t> page_expires;
    } expiries[] = {{core::kSessionCookie, std::nullopt}, {0, 0}, {1'700'000'000, 1'700'000'000}, {-5, -5}};
    for (const auto& c : expiries) {
        auto entry = cookie("sid", "x.example", "/p", "secret");
        entry.expires = c.wallet_expires;
        entry.secure = true;
        auto page = web_cookie_of(entry);
        EXPECT_EQ(page.expires, c.page_expires) << c.wallet_expires;
        EXPECT_EQ(page.name.view(), "sid");
        EXPECT_EQ(page.value.view(), "secret");
        EXPECT_EQ(page.domain.view(), "x.example");
        EXPECT_EQ(page.path.view(), "/p");
        EXPECT_TRUE(page.secure);
        EXPECT_FALSE(page.http_only);
        auto back = cookie_entry_of(page);
        EXPECT_EQ(back.expires, c.wallet_expires);
        EXPECT_EQ(back.value.view(), "secret");
    }
    using SameSite = WebCookie::SameSite;
    struct Rule {
        std::uint8_t wallet;
        SameSite page;
    } rules[] = {{0, SameSite::Unset}, {1, SameSite::Lax}, {2, SameSite::Strict}, {3, SameSite::None}};
    for (const auto& r : rules) {
        auto entry = cookie("a", "x.example");
        entry.same_site = r.wallet;
        EXPECT_EQ(web_cookie_of(entry).same_site, r.page) << int(r.wallet);
        EXPECT_EQ(cookie_entry_of(web_cookie_of(entry)).same_site, r.wallet);
    }
    // A rule of the record's future that the engine does not know: the engine's default.
    auto odd = cookie("a", "x.example");
    odd.same_site = 7;
    // This direction loses the number: `Unset` goes back as 0, as the first rule above shows, not
    // as 7.
    EXPECT_EQ(web_cookie_of(odd).same_site, SameSite::Unset);
}

// The elapsed time counts in whole seconds and must exceed three: 3999 ms is still 3, and one
// millisecond more makes it 4.
TEST_F(PageCookies, TheTickReadsAfterMoreThanThreeWholeSeconds) {
    tick_after(3999ms);
    EXPECT_EQ(reads(), 0u);
    tick_after(1ms);
    EXPECT_EQ(reads(), 1u);
    EXPECT_TRUE(state->visit.cookie_read_pending);
    // One read at a time: the next tick waits for the answer.
    tick_after(5s);
    EXPECT_EQ(reads(), 1u);
    // An empty answer makes no item, so no unacknowledged write holds back the next read and only
    // the pending flag is tested.
    answer({});
    EXPECT_FALSE(state->visit.cookie_read_pending);
    tick_after(4s);
    EXPECT_EQ(reads(), 2u);
}

// An open Wallet is what counts besides the link: `Live` without it reads nothing, while `Lost`
// with it still reads, so changes made while the phone is away are seen.
TEST_F(PageCookies, NothingIsReadBeforeThePhoneApprovesOrTheWalletIsOpen) {
    struct Case {
        LinkState link;
        bool ready;
        bool reads;
    };
    for (auto [link, ready, expected] :
         {Case{LinkState::Anonymous, false, false}, Case{LinkState::Connecting, false, false},
          Case{LinkState::Approving, false, false}, Case{LinkState::Live, false, false},
          Case{LinkState::Live, true, true}, Case{LinkState::Lost, true, true}}) {
        SCOPED_TRACE(static_cast<int>(link));
        state->visit.link_state = link;
        state->visit.wallet_ready = ready;
        // The reads of this loop are never answered, so the flag is cleared by hand; left set, it
        // would block the next case.
        state->visit.cookie_read_pending = false;
        auto before = reads();
        request_page_cookies(*state);
        EXPECT_EQ(reads() - before, expected ? 1u : 0u);
        EXPECT_EQ(state->visit.cookie_read_pending, expected);
        EXPECT_EQ(state->views.last_cookie_read, now);  // stamped whether or not a read started
        // Drops the held read, so no answer of one case can reach another.
        engine.page->cookie_reads.clear();
    }
}

// The capture is sorted before it is compared with the last one, so the engine's own order cannot
// cause a write. Only a real difference, here a value going from "v" to "new", sends the record
// again.
TEST_F(PageCookies, TheSameCookiesInAnotherOrderAreWrittenOnce) {
    request_page_cookies(*state);
    answer({cookie("b", "x.example"), cookie("a", "y.example"), cookie("a", "x.example", "/z"),
            cookie("a", "x.example")});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/cookies");
    EXPECT_EQ(writer.puts[0].item_id, 0u);  // no id known yet: the phone makes the item
    EXPECT_EQ(writer.puts[0].item_class, 0);
    auto saved = written(0);
    // Sorted by domain, name, then path.
    EXPECT_EQ(names(saved), (std::vector<std::string>{"a", "a", "b", "a"}));
    EXPECT_EQ(saved[1].path.view(), "/z");
    EXPECT_EQ(saved[3].domain.view(), "y.example");
    // The first write is remembered by its request number, 1, until the acknowledgement brings the
    // item's id, 77. Later writes use that id and leave no creation open.
    EXPECT_EQ(state->visit.items.creation_of(WalletItem::Cookies), 1u);
    writer.acknowledge(*state, 1, 77);

    request_page_cookies(*state);
    answer({cookie("a", "y.example"), cookie("a", "x.example"), cookie("b", "x.example"),
            cookie("a", "x.example", "/z")});
    EXPECT_EQ(writer.puts.size(), 1u);

    // A changed value is written, to the item the phone named.
    request_page_cookies(*state);
    answer({cookie("a", "y.example"), cookie("a", "x.example", "/", "new"), cookie("b", "x.example"),
            cookie("a", "x.example", "/z")});
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 77u);
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Cookies));
}

TEST_F(PageCookies, OnlyTheFirstTenThousandCookiesAreSaved) {
    std::vector<core::CookieEntry> many;
    // `<=` makes one cookie more than the limit, c0 to c10000.
    for (std::size_t i = 0; i <= core::kMaxCookies; ++i) many.push_back(cookie("c" + std::to_string(i), "x.example"));
    request_page_cookies(*state);
    answer(std::move(many));
    ASSERT_EQ(writer.puts.size(), 1u);
    auto saved = written(0);
    ASSERT_EQ(saved.size(), core::kMaxCookies);
    // The cut comes before the sorting. Sorted as text, "c9999" would be last and c10000 would
    // stay, so this check fails if the two steps change places.
    for (const auto& c : saved) EXPECT_NE(c.name.view(), "c10000");
}

// One nameless cookie must not cost the others their place: it is dropped without an error line
// and the rest is written.
TEST_F(PageCookies, ACookieWithoutANameIsLeftOutOfTheRecord) {
    request_page_cookies(*state);
    answer({cookie("", "x.example"), cookie("sid", "x.example")});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(names(written(0)), std::vector<std::string>{"sid"});
    EXPECT_TRUE(no_new_errors());
}

// Until the phone names the item there is no id to write to, and a second write with id 0 would
// ask for another item. The skipped capture is not queued; the read after the acknowledgement
// picks up the cookies as they are then.
TEST_F(PageCookies, NoReadOrCaptureWhileTheFirstWriteAwaitsItsAcknowledgement) {
    request_page_cookies(*state);
    answer({cookie("a", "x.example")});
    ASSERT_TRUE(state->visit.items.creation_of(WalletItem::Cookies));
    tick_after(10s);
    EXPECT_EQ(reads(), 1u);
    // An answer of a read started before still writes nothing.
    save_page_cookies(*state, {cookie("b", "x.example")});
    EXPECT_EQ(writer.puts.size(), 1u);
    writer.acknowledge(*state, 1, 5);
    tick_after(4s);
    EXPECT_EQ(reads(), 2u);
    answer({cookie("b", "x.example")});
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 5u);
}

// Empty means two things: with no known item there is nothing to save, but with one the empty list
// must be written, or the Wallet would keep cookies the page has deleted.
TEST_F(PageCookies, AnEmptyJarMakesNoItemButEmptiesOneTheShellHolds) {
    request_page_cookies(*state);
    answer({});
    EXPECT_TRUE(writer.puts.empty());
    state->visit.items.id(WalletItem::Cookies) = 9;
    // Gives the shell a record to compare with; the later empty answer differs from it and is
    // therefore written.
    restore_page_cookies(*state, *core::encode_cookies({cookie("a", "x.example")}));
    engine.page->cookies.clear();  // the page deleted it
    request_page_cookies(*state);
    answer({});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_TRUE(written(0).empty());
}

// The new visit looks just as ready as the old one, so link state and open Wallet cannot be what
// turns the answer away. Accepting it would put one owner's cookies into the next owner's Wallet.
TEST_F(PageCookies, ALateAnswerOfAnEndedVisitIsDropped) {
    request_page_cookies(*state);
    ASSERT_TRUE(state->visit.cookie_read_pending);
    reset_after_session(*state);
    EXPECT_FALSE(state->visit.cookie_read_pending);
    state->visit.link_state = LinkState::Live;  // even in a new visit with its Wallet open
    state->visit.wallet_ready = true;
    answer({cookie("a", "x.example")});
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_FALSE(state->visit.cookie_read_pending);
}

// The answer belongs to the link generation in which its read began. Its cookies are dropped, but
// it must still end the pending read, or no later tick would start another.
TEST_F(PageCookies, AReadAnsweredAfterAReconnectionIsDroppedAndReadingGoesOn) {
    state->visit.link_state = LinkState::Lost;
    request_page_cookies(*state);
    state->phone.link_generation += 1;  // the shell tries the phone again
    answer({cookie("a", "x.example")});
    EXPECT_TRUE(writer.puts.empty());
    tick_after(4s);
    EXPECT_EQ(reads(), 2u);
}

// A read can fail in its answer or when it is started. Both must clear the pending flag: in the
// second case no answer will follow to do it.
TEST_F(PageCookies, AFailedReadIsNotedAndTriedAgainAtTheNextTick) {
    request_page_cookies(*state);
    ASSERT_TRUE(engine.page->answer_cookie_read(std::unexpected("network process gone")));
    handle_posted();
    EXPECT_TRUE(has_error("could not read cookies (network process gone)"));
    EXPECT_FALSE(state->visit.cookie_read_pending);
    EXPECT_TRUE(writer.puts.empty());
    engine.page->fail_cookies = "no cookie manager";
    tick_after(4s);
    EXPECT_TRUE(has_error("could not read cookies (no cookie manager)"));
    EXPECT_FALSE(state->visit.cookie_read_pending);
}

// The clock does not move here, so the read comes from the finished load and not from the tick.
TEST_F(PageCookies, AFinishedPageLoadReadsAndAStartedOneDoesNot) {
    queue->post(event::PageLoaded{false});
    handle_posted();
    EXPECT_EQ(reads(), 0u);
    queue->post(event::PageLoaded{true});
    handle_posted();
    EXPECT_EQ(reads(), 1u);
}

TEST_F(PageCookies, APushedRecordGoesIntoThePageViewAndReloadsOnlyAShownPage) {
    for (std::string url : {"about:blank", "https://news.example/"}) {
        SCOPED_TRACE(url);
        state->visit.url = url;
        // Each round starts from the same jar, with an outdated "sid" to replace and an "old" that
        // the record does not mention.
        engine.page->cookies = in_page({cookie("old", "news.example"), cookie("sid", "news.example", "/", "stale")});
        auto scripts_before = engine.page->scripts.size();
        auto c = cookie("sid", "news.example", "/", "fresh");
        c.secure = true;
        c.same_site = 2;
        auto record = *core::encode_cookies({cookie("pref", "news.example"), c});
        apply_arrived_item(*state, "wallet/cookies", record, 0, 30, 0);
        EXPECT_EQ(state->visit.items.id(WalletItem::Cookies), 30u);
        // Added over what the page has: the same name, domain and path is replaced.
        EXPECT_EQ(names(engine.page->cookies), (std::vector<std::string>{"old", "pref", "sid"}));
        EXPECT_EQ(engine.page->cookies[2].value.view(), "fresh");
        // The count is compared first: it keeps `back()` off an empty list and keeps the reload of
        // an earlier round from being taken for this one.
        bool reloaded = engine.page->scripts.size() > scripts_before &&
                        engine.page->scripts.back().script == "location.reload()";
        EXPECT_EQ(reloaded, url != "about:blank");
        // A capture that finds the record's cookies writes nothing.
        request_page_cookies(*state);
        // The same two cookies in the other order, with `secure` and `same_site` as in the record;
        // a flag lost on the way through the page view would show up as a write.
        answer({c, cookie("pref", "news.example")});
        EXPECT_TRUE(writer.puts.empty());
    }
}

// Only the id is taken over. The page's cookies and the record kept for comparison stay as they
// are, so the pushed record does not displace what this computer has just sent.
TEST_F(PageCookies, APushedRecordIsLeftAloneWhileAWriteOfItAwaitsAcknowledgement) {
    writer.awaiting[4] = "wallet/cookies";
    apply_arrived_item(*state, "wallet/cookies", *core::encode_cookies({cookie("a", "x.example")}), 0, 30, 0);
    EXPECT_EQ(state->visit.items.id(WalletItem::Cookies), 30u);
    EXPECT_TRUE(engine.page->cookies.empty());
    EXPECT_FALSE(state->visit.items.wallet_cookies);
}

TEST_F(PageCookies, AnUnreadableRecordOrARefusedCookieIsNoted) {
    apply_arrived_item(*state, "wallet/cookies", core::as_bytes(std::string_view("ORCK1...")), 0, 30, 0);
    ASSERT_FALSE(state->errors.lines().empty());
    // Only the beginning is compared, since the decoder's own reason follows it.
    EXPECT_TRUE(state->errors.lines().back().starts_with("cookies item unreadable: "));
    engine.page->fail_cookies = "refused";
    apply_arrived_item(*state, "wallet/cookies", *core::encode_cookies({cookie("a", "x"), cookie("b", "x")}), 0, 30, 0);
    EXPECT_EQ(count("page.add_cookie a") + count("page.add_cookie b"), 2u);  // the second is still tried
    EXPECT_TRUE(has_error("cookie not applied: refused"));
}

// The reset forgets the Wallet's side at once, but the page view's wipe ends later. Its callback
// only posts an event, and the clearing flag and the note change when that event is handled.
TEST_F(PageCookies, TheResetWipesThePageViewAndItsEndIsPosted) {
    state->visit.items.wallet_cookies = core::SecretBytes{1, 2, 3};
    state->visit.items.id(WalletItem::Cookies) = 3;
    state->visit.items.creation_of(WalletItem::Cookies) = 8;
    engine.page->cookies = in_page({cookie("a", "x.example")});
    reset_after_session(*state);
    EXPECT_TRUE(engine.page->cookies.empty());
    EXPECT_EQ(count("page.delete_cookies"), 1u);
    EXPECT_EQ(count("page.clear_data"), 1u);
    EXPECT_EQ(count("ui.clear_data"), 1u);
    EXPECT_EQ(engine.page->uri, "about:blank");
    EXPECT_TRUE(state->views.clearing_browsing_data);
    EXPECT_EQ(state->views.profile_note.english(), "clearing the last session");
    EXPECT_FALSE(state->visit.items.wallet_cookies);
    EXPECT_FALSE(state->visit.items.id(WalletItem::Cookies));
    EXPECT_FALSE(state->visit.items.creation_of(WalletItem::Cookies));

    ASSERT_EQ(engine.page->clears.size(), 1u);
    engine.page->clears.front()(true);
    auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    auto* cleared = std::get_if<event::BrowsingDataCleared>(&events.front());
    ASSERT_TRUE(cleared);
    // The event carries the generation of its wipe, which ties the end to the wipe that is running
    // now.
    EXPECT_EQ(cleared->clear, state->views.clear_generation);
    EXPECT_TRUE(cleared->success);
    on_user_event(*state, std::move(events.front()), control);
    EXPECT_FALSE(state->views.clearing_browsing_data);
    EXPECT_EQ(state->views.profile_note.english(), "cleared; this session's folder is deleted when Orva closes");
}

// The two views are wiped independently: a failure in the page view does not keep the UI's wipe
// from being tried. With no wipe started no end will be posted, so the clearing flag must not stay
// set.
TEST_F(PageCookies, AWipeThatCannotStartIsNoted) {
    engine.page->fail_cookies = "no data manager";
    engine.ui->fail_cookies = "no ui data manager";
    reset_after_session(*state);
    EXPECT_TRUE(has_error("could not clear browsing data (no data manager)"));
    EXPECT_TRUE(has_error("could not clear the UI cache (no ui data manager)"));
    EXPECT_FALSE(state->views.clearing_browsing_data);
}

}  // namespace
}  // namespace orva::desktop::test
