// ctest-labels: threads
// A whole visit with a phone, step by step: the shell on the fake engine, the real computer
// session underneath, a scripted phone at a loopback address.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "wallet/records.hpp"
#include "visit/session_events.hpp"
#include "app/state_push.hpp"
#include "support/phone_visit.hpp"
#include "visit/wallet_writes.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;
using nlohmann::json;

// Plays one long story against a scripted phone: a first visit, a dropped link, a reconnection,
// leaving while the link is lost, and a second visit in which the egg left behind hatches. The
// story is a list of steps, each with an action, a condition to wait for, and the link text,
// toasts and figures the UI must then show. The steps share one shell state and one clutch folder,
// so each relies on those before it and their order cannot change. The phone gets a new script for
// each connection, after the last one has been finished.
constexpr std::uint8_t kBookmarkClass = 1;

// A script step that accepts only a JournalPush with this sequence. It answers with an empty
// string for a match and otherwise with text for the failure report. The number is captured by
// value because the step runs later.
PhoneStep expect_journal_push(std::uint64_t sequence) {
    return expect_that("push " + std::to_string(sequence), [sequence](const PhoneReceived& got) {
        auto* push = std::get_if<core::JournalPush>(&got.message);
        if (!push) return std::string("not a push: ") + describe_message(got.message);
        return push->sequence == sequence ? std::string() : "sequence " + std::to_string(push->sequence);
    });
}

// Announces an item before its data; `size` must be the length of the StreamData that follows on
// the same stream.
core::ItemStart pushed_item(std::uint32_t stream, std::uint32_t item, std::string_view name, std::uint32_t size) {
    return core::ItemStart{stream, 0, item, kBookmarkClass, size, core::SecretString(name)};
}

/// The Wallet's bookmarks as the phone pushes them.
core::SecretBytes wallet_bookmarks() {
    // Uses the Wallet's own encoding, so the shell has to decode real bytes before the entry can
    // appear in the UI.
    return *core::encode_bookmarks({core::BookmarkEntry{core::SecretString("Example"),
                                                        core::SecretString("https://example.org/")}});
}

/// One step of a visit: what the owner or the phone does, what the shell then waits for, and
/// the link, toasts and figures it must show.
struct VisitStep {
    std::string name;
    std::function<void()> act;
    // Polled while the loop is pumped. Steps whose action is complete on return simply give true.
    std::function<bool()> until;
    std::string link;
    // The exact toasts since the step before; an empty list means that none may appear.
    std::vector<std::string> toasts;
    // Does nothing by default, so a step with no further figures to check can leave it out.
    std::function<void(const json&)> check = [](const json&) {};
};

// Adds the step runner and a few short actions to the phone fixture.
class VisitTest : public PhoneVisitTest {
protected:
    // For each step: act, pump until the condition holds, push the state, then compare. The push
    // must come before ui_state(), or the checks would look at the UI of an earlier moment.
    void run(std::vector<VisitStep> steps) {
        for (auto& step : steps) {
            // Adds the step's name to any failure inside it, as the same lines below serve all
            // steps.
            SCOPED_TRACE(step.name);
            step.act();
            // Ends the whole run if the condition is not met, since later steps build on this one.
            // The comparisons below only record a failure and go on.
            ASSERT_TRUE(pump_until(step.until)) << "never reached; link " << link_text(*state);
            push_state(*state);
            auto ui = ui_state();
            EXPECT_EQ(ui["link"], step.link);
            EXPECT_EQ(new_toasts(), step.toasts);
            step.check(ui);
        }
    }

    /// The owner bookmarks the page at `url` from the UI page.
    void bookmark_page(const std::string& url) {
        // Sets the page directly, so the fake engine does not have to load anything before the
        // "bookmark" command reads it.
        state->visit.url = url;
        state->visit.title = "Page";
        message("bookmark");
    }

    // Writes past the bookmark command, with plain text in place of an encoded list, to check the
    // sequence number the write is given.
    void write_bookmarks(std::uint32_t id, std::string_view text, std::uint64_t expected_sequence) {
        auto outcome = wallet_write(*state, id, kBookmarkClass, "wallet/bookmarks", core::as_bytes(text));
        EXPECT_TRUE(outcome.written);
        EXPECT_EQ(outcome.sequence, expected_sequence);
    }

    std::function<bool()> link_is(std::string text) {
        // `text` is captured by value because the condition is called long after link_is() has
        // returned.
        return [this, text] { return link_text(*state) == text; };
    }
};

TEST_F(VisitTest, AWholeVisitWithADroppedLinkAndAnEggThatHatchesInTheNext) {
    const std::string approved = "Approved. Your most important data arrives first.";
    const std::string all_set = "All set. Your Wallet is open (sign-ins ready in under 0.1 s).";
    const std::string dropped = "The link to your phone dropped. Keep browsing; new changes are sealed as eggs.";

    auto bookmarks = wallet_bookmarks();
    // The first phone: item 40 as the whole Wallet, then one change accepted as sequence 1, then a
    // hold until the test wants the link to drop.
    phone_plays(approving({send(pushed_item(1, 40, "wallet/bookmarks", static_cast<std::uint32_t>(bookmarks.size()))),
                           send(core::StreamData{1, bookmarks}), send(core::ClassDone{0}), send(core::ClassDone{255}),
                           expect_journal_push(1), send(core::EntryAck{1, 40}), hold("drop"), drop()}));
    // The lambdas refer to the locals above, which is fine because run() plays them all before
    // this function returns.
    std::vector<VisitStep> steps{
        {"connect",
         [&] {
             message("ready");
             message("connect", phone_address());
         },
         link_is("approve"),
         "approve",
         {},
         [&](const json& ui) {
             EXPECT_EQ(ui["sas"].get<std::string>().size(), 6u);
             EXPECT_EQ(ui["peer"], phone_address());
             EXPECT_FALSE(ui["pair"]["recognized"]);
         }},
        {"approve",
         [&] {
             ASSERT_TRUE(phone().wait_held("approve"));
             phone().release();
         },
         [&] { return state->visit.wallet_ready; },
         "synced",
         {approved, all_set},
         [&](const json& ui) {
             EXPECT_TRUE(ui["sas"].is_null());
             EXPECT_EQ(ui["diag"]["items"], 1);
             ASSERT_EQ(ui["bookmarks"].size(), 1u);
             EXPECT_EQ(ui["bookmarks"][0]["u"], "https://example.org/");
             // The phone's key is pinned for the length of the visit even though "remember" was
             // not asked for; that is what lets the reconnection recognise it.
             EXPECT_TRUE(ui["pair"]["pinned"]);
         }},
        {"bookmark saved and acknowledged",
         [&] { bookmark_page("https://example.org/a"); },
         [&] { return state->visit.awaiting_ack.empty(); },
         "synced",
         {"Bookmark saved to your Wallet."},
         [&](const json& ui) {
             EXPECT_EQ(ui["diag"]["saved"], 1);
             EXPECT_EQ(pending_change_count(*state), 0u);
             // The entry that the phone pushed plus the new one.
             EXPECT_EQ(ui["bookmarks"].size(), 2u);
         }},
        {"link dropped",
         [&] {
             ASSERT_TRUE(phone().wait_held("drop"));
             phone().release();
         },
         link_is("lost"),
         "lost",
         {dropped}},
        {"bookmark sealed as an egg",
         [&] { bookmark_page("https://example.org/b"); },
         [] { return true; },
         "lost",
         {"Bookmark sealed as an egg. It hatches into your Wallet when you reconnect."},
         [&](const json&) {
             EXPECT_EQ(state->eggs.egg_count, 1u);
             EXPECT_EQ(pending_change_count(*state), 1u);
             EXPECT_EQ(unsealed_change_count(*state), 0u);
         }},
        // The phone applied change 2 but its acknowledgement never came: it says so in its Hello,
        // and the change is no longer pending, nor its egg kept.
        {"reconnect",
         [&] {
             // The first script must be finished and found without complaint before the phone is
             // given another.
             EXPECT_TRUE(finish_phone().empty());
             // The 2 is the last sequence the phone claims to have applied. Change 1 was
             // acknowledged and change 2 was sealed, so both are covered; the script contains no
             // push, as nothing should be sent again.
             phone_plays(approving({send(core::ClassDone{255}), hold("drop"), drop()}, 2));
             message("reconnect");
         },
         link_is("approve"),
         "approve",
         {},
         [&](const json& ui) { EXPECT_TRUE(ui["pair"]["recognized"]); }},
        {"approve again",
         [&] {
             ASSERT_TRUE(phone().wait_held("approve"));
             phone().release();
         },
         [&] {
             // The egg count is part of the condition, so an egg that outlives the phone's claim
             // shows up as this step never being reached.
             return state->visit.link_state == LinkState::Live && state->visit.wallet_ready &&
                    state->eggs.egg_count == 0;
         },
         "synced",
         {approved, all_set},
         [&](const json& ui) {
             EXPECT_EQ(pending_change_count(*state), 0u);
             EXPECT_EQ(ui["url"], "https://example.org/b");  // a reconnection keeps the page
         }},
        {"link dropped again",
         [&] {
             ASSERT_TRUE(phone().wait_held("drop"));
             phone().release();
         },
         link_is("lost"),
         "lost",
         {dropped}},
        {"another bookmark sealed",
         [&] { write_bookmarks(40, "three", 3); },
         [] { return true; },
         "lost",
         {},
         [&](const json&) { EXPECT_EQ(state->eggs.egg_count, 1u); }},
        {"leave while the link is lost",
         [&] { message("go"); },
         link_is("anon"),
         "anon",
         {},
         [&](const json& ui) {
             // The egg stays in the clutch for the next visit; nothing else of this one stays.
             EXPECT_EQ(state->eggs.egg_count, 1u);
             // Pending changes belong to the visit and go with it, while the egg on disk carries
             // the change on.
             EXPECT_EQ(pending_change_count(*state), 0u);
             // Without "remember" the pin ends with the visit, so the next connection meets the
             // phone as a stranger.
             EXPECT_FALSE(ui["pair"]["pinned"]);
         }},
        {"next visit: connect",
         [&] {
             EXPECT_TRUE(finish_phone().empty());
             // One script for the rest of the story: the egg from the lost visit is offered,
             // hatches as item 40 and is fetched again, and the phone then waits for the Bye that
             // the "leave" step causes.
             phone_plays(approving({expect_kind<core::CrumbPush>("the egg"), send(core::CrumbAck{1, 0, 40}),
                                    expect(core::GetItem{1, 40}), send(core::ClassDone{255}),
                                    expect_kind<core::Bye>("the close"), send(core::Bye{0})}));
             message("connect", phone_address());
         },
         link_is("approve"),
         "approve",
         {},
         [&](const json& ui) { EXPECT_FALSE(ui["pair"]["recognized"]); }},
        {"approve: the egg hatches",
         [&] {
             ASSERT_TRUE(phone().wait_held("approve"));
             phone().release();
         },
         [&] {
             // Waits for the hatch as well as for the open Wallet, so the toasts of both have been
             // raised before they are compared.
             return state->visit.link_state == LinkState::Live && state->visit.wallet_ready &&
                    state->visit.eggs_hatched == 1;
         },
         "synced",
         {approved, "1 egg(s) hatched into your Dozid-Uv.", all_set},
         [&](const json&) {
             // A hatched egg has done its work and must leave the clutch at once, not only at the
             // end of the visit.
             EXPECT_EQ(state->eggs.egg_count, 0u);
             EXPECT_EQ(state->visit.eggs_hatched, 1u);
         }},
        {"leave",
         [&] { message("go"); },
         link_is("anon"),
         "anon",
         {},
         [&](const json& ui) {
             EXPECT_EQ(state->eggs.egg_count, 0u);
             // The figure for saved changes starts again at 0 once the visit is wiped.
             EXPECT_EQ(ui["diag"]["saved"], 0);
             EXPECT_FALSE(state->has_session());
         }},
    };
    run(std::move(steps));
    EXPECT_TRUE(finish_phone().empty());
    // Looks at the folder itself, since egg_count is only the shell's own view of it.
    EXPECT_TRUE(std::filesystem::is_empty(clutch_path));
}

}  // namespace
}  // namespace orva::desktop::test
