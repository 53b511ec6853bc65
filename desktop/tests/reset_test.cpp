// The reset after a session: the visit is replaced whole by a fresh one, and what outlives a
// visit (the remembered phone when remembering is on, the owner's link choices, the counters, the
// notice, the records shared with the page view) stays.
#include "app/lifecycle.hpp"

#include <chrono>

#include "support/shell_fixture.hpp"
#include "visit/sensitive_sites.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

// Fills a visit, resets it and compares. A field still at its fresh value before the reset would
// prove nothing, so whatever is checked afterwards is first given another value.
class Reset : public ShellTest {
protected:
    /// A visit in full swing: every field of the visit away from its fresh value.
    void fill_visit() {
        auto& v = state->visit;
        v.link_state = LinkState::Live;
        v.comparison_code = "123456";
        v.peer_label = "192.0.2.7:7777";
        v.phone_recognized = true;
        v.live_phone_key = core::PublicKey32{9};
        v.approved_at = now;
        v.reconnect_until = now + 180s;
        v.guest_until = now + 1800s;
        v.close_started_at = now;
        v.close_sent = true;
        v.wallet_ready = true;
        v.changes_saved = 4;
        v.class_arrivals = {{255, 12}};
        // Change 3 waits for the phone's answer and is also listed as sealed and carried by an egg
        // in flight. That is why the reset adds no warning about lost changes to the notice, which
        // is checked at the end.
        v.awaiting_ack = {{3, "wallet/bookmarks"}};
        v.egg_key = core::PublicKey32{7};
        v.sealed_changes = {3};
        v.eggs_in_flight = {{1, {core::DeviceId{}, 3}}};
        v.eggs_hatched = 2;
        v.items.bookmarks.push_back({core::SecretString("News"), core::SecretString("https://news.example/")});
        v.briefcase.files.push_back({core::SecretString("a.txt"), std::nullopt, 3, 40});
        v.look = "ember";
        v.display_settings = DisplaySettings{150, 1};
        v.idle_minutes = 60;
        v.egg_hours = 72;
        v.step_up_answers[5] = PendingStepUp{"bank.example", "https://bank.example/"};
        v.url = "https://news.example/";
        v.title = "News";
        v.capture_blocked = true;
        v.idle_warning_shown = true;
        v.cookie_read_pending = true;
    }
};

TEST_F(Reset, TheVisitStartsAfreshAndWhatOutlivesItStays) {
    // The same visit is reset twice, with remembering off and then on. The expected values that
    // depend on it are written as comparisons with this flag.
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembering" : "not remembering");
        start();
        fill_visit();
        // What the fresh visit has to replace is copied beforehand; afterwards the old outbox,
        // device id and media token must all differ from the new ones.
        auto old_outbox = state->visit.outbox;
        auto old_device = state->visit.device_identity.device_id;
        auto old_token = state->visit.media_token;
        auto old_identity = state->phone.link_identity;
        // Kept to compare after the reset: these two must be the very same records, not new ones
        // with equal content, since other holders would go on reading the old ones.
        auto sensitive = state->privacy.sensitive_sites;
        auto page_host = state->privacy.page_host;
        replace_sensitive_hosts(*sensitive, {"bank.example"});
        page_host->host = "news.example";
        // Taken before the reset and used after it as well. This works because the reset changes
        // the phone's part of the state in place.
        auto& p = state->phone;
        p.remember_pairing = remember;
        p.pinned_phone_key = core::PublicKey32{5};
        p.relay_url = "relay.example:443";
        p.long_codes = true;
        p.strict_mode = true;
        p.phone_mismatch = true;
        p.last_peer_label = "192.0.2.7:7777";
        p.relay_via = true;
        p.last_phone_address = "192.0.2.7:7777";
        p.last_reconnect_try = now - 5s;
        // Read before the reset, which must raise it by exactly one whether or not the phone is
        // remembered.
        auto generation = p.link_generation;
        state->eggs.eggs_delivered = 6;
        state->views.last_cookie_read = now - 2s;
        state->privacy.pages_blocked = 3;
        state->exit_after_close = true;
        state->notice = "Your phone ended this session. This computer was wiped.";
        state->items_received = 10;

        reset_after_session(*state);

        const auto& v = state->visit;
        EXPECT_EQ(v.link_state, LinkState::Anonymous);
        EXPECT_FALSE(v.session);
        EXPECT_NE(v.outbox, old_outbox);
        EXPECT_TRUE(v.outbox->journal.entries.empty());
        EXPECT_NE(v.device_identity.device_id, old_device);
        EXPECT_NE(v.media_token, old_token);
        EXPECT_EQ(v.media_token.size(), 32u);
        // Groups the optional fields in one check: a single one left set makes it fail. The
        // message doesn't say which, so look at them one by one when it does.
        EXPECT_FALSE(v.comparison_code || v.live_phone_key || v.approved_at || v.reconnect_until || v.guest_until ||
                     v.close_started_at || v.egg_key || v.display_settings);
        EXPECT_TRUE(v.peer_label.empty() && v.class_arrivals.empty() && v.awaiting_ack.empty() &&
                    v.sealed_changes.empty() && v.eggs_in_flight.empty() && v.step_up_answers.empty() &&
                    v.items.bookmarks.empty() && v.briefcase.files.empty() && v.title.empty());
        EXPECT_FALSE(v.phone_recognized || v.close_sent || v.wallet_ready || v.capture_blocked ||
                     v.idle_warning_shown || v.cookie_read_pending);
        EXPECT_EQ(v.changes_saved, 0u);
        EXPECT_EQ(v.eggs_hatched, 0u);
        // The fresh visit's own defaults. The values filled in before were "ember", 60 minutes and
        // 72 hours, so none of these can be a leftover.
        EXPECT_EQ(v.look, "orva");
        EXPECT_EQ(v.idle_minutes, 15);
        EXPECT_EQ(v.egg_hours, 24);
        EXPECT_EQ(v.url, "about:blank");

        // Only a remembered phone keeps its pin, its relay and this computer's key pair.
        EXPECT_EQ(p.pinned_phone_key.has_value(), remember);
        EXPECT_EQ(p.relay_url.empty(), !remember);
        // Without remembering the key pair has to be a new one; the next line makes sure it was
        // replaced and not just dropped.
        EXPECT_EQ(p.link_identity == old_identity, remember);
        ASSERT_TRUE(p.link_identity);
        EXPECT_EQ(p.link_generation, generation + 1);
        // The owner's link choices, the last addresses and the time of the last try stay in both
        // rounds, even when the phone itself is forgotten.
        EXPECT_TRUE(p.long_codes && p.strict_mode && p.phone_mismatch && p.relay_via);
        EXPECT_EQ(p.last_peer_label, "192.0.2.7:7777");
        EXPECT_EQ(p.last_phone_address, "192.0.2.7:7777");
        EXPECT_EQ(p.last_reconnect_try, now - 5s);
        EXPECT_EQ(state->eggs.eggs_delivered, 6u);
        EXPECT_EQ(state->views.last_cookie_read, now - 2s);
        // Not set anywhere in this test: the reset itself has to start the clearing of browsing
        // data.
        EXPECT_TRUE(state->views.clearing_browsing_data);
        EXPECT_EQ(state->privacy.pages_blocked, 3u);
        EXPECT_TRUE(state->exit_after_close);
        EXPECT_EQ(state->items_received, 10u);
        // The change kept for the phone had an egg: the notice is the phone's, with nothing added.
        EXPECT_EQ(state->notice, "Your phone ended this session. This computer was wiped.");
        // The page view's navigation handler holds these: the same records, emptied.
        EXPECT_EQ(state->privacy.sensitive_sites, sensitive);
        // The records are shared, so they have to be emptied in place; otherwise the ended visit's
        // sites and page host would still count for the next one.
        EXPECT_TRUE(sensitive_hosts(*sensitive).empty());
        EXPECT_EQ(state->privacy.page_host, page_host);
        EXPECT_TRUE(page_host->host.empty());
        // Ends this round's fixture and builds a new one by hand, so the second round starts
        // without anything from the first. The framework runs SetUp only before the first round
        // and TearDown only after the last, so the pair keeps the two in balance.
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace orva::desktop::test
