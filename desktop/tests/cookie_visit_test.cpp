// ctest-labels: threads
// The page's cookies through a whole visit with the real computer session and a scripted phone:
// a stranger's cookies go at the approval, the Wallet's come in, and the last ones the page holds
// reach the phone before the session is closed.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/loop.hpp"
#include "visit/page_cookies.hpp"
#include "wallet/records.hpp"
#include "support/phone_visit.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;

core::CookieEntry cookie(std::string name, std::string value) {
    core::CookieEntry c;
    c.name = core::SecretString(name);
    c.value = core::SecretString(value);
    c.domain = core::SecretString("news.example");
    c.path = core::SecretString("/");
    return c;
}

class CookieVisit : public PhoneVisitTest {
protected:
    std::size_t count(const std::string& entry) const {
        return static_cast<std::size_t>(std::count(engine.log->begin(), engine.log->end(), entry));
    }
    void approve() {
        ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
        ASSERT_TRUE(phone().wait_held("approve"));
        phone().release();
        ASSERT_TRUE(pump_until([&] {
            return state->visit.link_state == LinkState::Live && state->visit.wallet_ready;
        }));
    }
};

TEST_F(CookieVisit, TheWalletsCookiesReplaceAStrangersAndTheLastOnesAreSavedBeforeTheClose) {
    auto record = *core::encode_cookies({cookie("sid", "from-the-wallet")});
    engine.page->cookies = {web_cookie_of(cookie("tracker", "before-the-approval"))};
    phone_plays(approving({send(core::ItemStart{1, 0, 30, 0, static_cast<std::uint32_t>(record.size()),
                                                core::SecretString("wallet/cookies")}),
                           send(core::StreamData{1, record}), send(core::ClassDone{255}), hold("drop"), drop()}));
    message("ready");
    message("connect", phone_address());
    approve();
    // Cookies set before the approval are gone; the Wallet's are in, and the blank page is not reloaded.
    ASSERT_EQ(engine.page->cookies.size(), 1u);
    EXPECT_EQ(engine.page->cookies[0].value.view(), "from-the-wallet");
    auto deleted = std::find(engine.log->begin(), engine.log->end(), "page.delete_cookies");
    ASSERT_NE(deleted, engine.log->end());
    EXPECT_NE(std::find(deleted, engine.log->end(), "page.load_uri about:blank"), engine.log->end());
    EXPECT_EQ(count("page.reload"), 0u);
    for (const auto& s : engine.page->scripts) EXPECT_NE(s.script, "location.reload()");
    // The tick's next read finds the Wallet's own cookies: nothing to write.
    now += std::chrono::seconds(4);
    ASSERT_TRUE(pump_until([&] { return count("page.read_cookies") == 1 && !state->visit.cookie_read_pending; }));
    EXPECT_TRUE(state->visit.awaiting_ack.empty());

    ASSERT_TRUE(phone().wait_held("drop"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Lost; }));
    EXPECT_TRUE(finish_phone().empty());

    // A reconnection keeps the page's cookies; leaving writes the page's latest ones, and only
    // then asks the phone to close.
    phone_plays(approving({send(core::ClassDone{255}),
                           expect_that("the last capture",
                                       [](const PhoneReceived& got) -> std::string {
                                           auto* push = std::get_if<core::JournalPush>(&got.message);
                                           if (!push) return "not a push: " + describe_message(got.message);
                                           if (push->name.view() != "wallet/cookies" || push->item_id != 30)
                                               return "a push of " + std::string(push->name.view());
                                           auto cookies = core::decode_cookies(got.payload);
                                           if (!cookies || cookies->size() != 1) return "not the page's cookies";
                                           return (*cookies)[0].value.view() == "changed-by-the-page" ? ""
                                                                                                      : "old value";
                                       }),
                           send(core::EntryAck{1, 30}), expect_kind<core::Bye>("the close"), send(core::Bye{0})},
                          0));
    message("reconnect");
    approve();
    EXPECT_EQ(count("page.delete_cookies"), 1u);
    ASSERT_EQ(engine.page->cookies.size(), 1u);
    engine.page->cookies[0].value = core::SecretString("changed-by-the-page");
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    auto failures = finish_phone();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // The end of the visit wipes the page view.
    EXPECT_TRUE(engine.page->cookies.empty());
    EXPECT_EQ(count("page.clear_data"), 1u);
    handle_posted();
    EXPECT_FALSE(state->views.clearing_browsing_data);  // the fake reports the clear done at once
}

TEST_F(CookieVisit, LeavingWaitsForTheLastReadAndAFailedOneStillLetsTheCloseGo) {
    phone_plays(approving({send(core::ClassDone{255}), expect_kind<core::Bye>("the close"), send(core::Bye{0})}));
    message("ready");
    message("connect", phone_address());
    approve();
    engine.page->hold_cookie_reads = true;
    message("go");
    ASSERT_TRUE(state->visit.cookie_read_pending);
    for (int i = 0; i < 50; ++i) {
        handle_posted();
        on_tick(*state, control);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(state->visit.close_sent);
    ASSERT_TRUE(engine.page->answer_cookie_read(std::unexpected("the network process ended")));
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    auto failures = finish_phone();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    const auto& errors = state->errors.lines();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "could not read cookies (the network process ended)"),
              errors.end());
}

}  // namespace
}  // namespace orva::desktop::test
