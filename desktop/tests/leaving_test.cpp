// ctest-labels: threads
// Leaving the Wallet with the real computer session and a scripted phone: what the visit still
// owes the phone goes before the session is asked to close.
#include <string>

#include <gtest/gtest.h>

#include "wallet/records.hpp"
#include "support/phone_visit.hpp"
#include "app/event_handler.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;

PhoneStep expect_history_push(std::string name, std::size_t visits) {
    return expect_that(std::move(name), [visits](const PhoneReceived& got) -> std::string {
        auto* push = std::get_if<core::JournalPush>(&got.message);
        if (!push) return "not a push: " + describe_message(got.message);
        if (push->name.view() != "wallet/history") return "a push of " + std::string(push->name.view());
        auto history = core::decode_history(got.payload);
        if (!history || !history->on) return "not a history that is on";
        return history->visits.size() == visits ? "" : std::to_string(history->visits.size()) + " visits";
    });
}

TEST_F(PhoneVisitTest, LeavingRightAfterAPageLoadStillSavesItsVisitBeforeTheClose) {
    phone_plays(approving({send(core::ClassDone{255}), expect_history_push("history turned on", 0),
                           send(core::EntryAck{1, 40}), expect_history_push("the last page", 1),
                           send(core::EntryAck{2, 40}), expect_kind<core::Bye>("the close"), send(core::Bye{0})}));
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Live && state->visit.wallet_ready; }));
    message("history", "1");
    ASSERT_TRUE(pump_until([&] { return state->visit.awaiting_ack.empty(); }));

    // The page finishes loading and the owner leaves before the loop's next tick.
    state->visit.url = "https://news.example/today";
    state->visit.title = "Today";
    engine.page->uri = state->visit.url;
    on_user_event(*state, event::PageLoaded{true}, control);
    ASSERT_TRUE(state->visit.items.history_save_due);
    message("go");
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Anonymous; }));
    auto failures = finish_phone();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace orva::desktop::test
