// Sensitive sites on this computer: the page view's navigation stopped for a site the phone has
// not confirmed lately, the answers of the phone and what the UI state says of them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/embedded.hpp"
#include "app/event_handler.hpp"
#include "app/lifecycle.hpp"
#include "app/state_push.hpp"
#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"
#include "visit/session_events.hpp"
#include "visit/step_up.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;
namespace ev = core::session_event;

class SensitiveSites : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        // The clock reads the fixture's now on each call, so a test moves time forward by adding
        // to it and never has to wait.
        state->privacy.sensitive_sites->clock = [this] { return now; };
        replace_sensitive_hosts(*state->privacy.sensitive_sites, {"bank.example", "shop.example"});
        // Takes the scripts that starting the shell produced, so that toasts finds only what the
        // test itself causes.
        new_ui_scripts();
    }
    // True lets the page view load the address, false stops it.
    bool navigate(const std::string& address) { return engine.page_setup.on_navigation(address); }
    /// The one event the last navigation posted, as "host address", or what else came.
    std::string stopped_as() {
        // Taking the events also clears them, so each call covers what came since the last one. A
        // count other than one is returned as text, such as "0 events", which keeps events[0] from
        // being read when there is none.
        auto events = posted();
        if (events.size() != 1) return std::to_string(events.size()) + " events";
        auto* e = std::get_if<event::SensitiveSite>(&events[0]);
        return e ? e->host + " " + e->address : "another event";
    }
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& s : new_ui_scripts())
            if (auto toast = toast_english(s)) out.push_back(*toast);
        return out;
    }
    nlohmann::json ui() { return nlohmann::json::parse(ui_state_json(*state)); }
};

TEST_F(SensitiveSites, ANavigationToASiteOrUnderItIsStoppedWithTheSitesEntry) {
    // Hosts match by whole labels: a.login.bank.example lies under bank.example, xbank.example
    // only ends in the same letters, and example is a parent of the entry. The event names the
    // listed host but keeps the full address with its path and query.
    struct Case {
        std::string address;
        std::string stopped;  // empty: allowed
    } cases[] = {
        {"https://bank.example/", "bank.example https://bank.example/"},
        {"https://a.login.bank.example/x?y=1", "bank.example https://a.login.bank.example/x?y=1"},
        {"https://shop.example/cart", "shop.example https://shop.example/cart"},
        {"https://xbank.example/", ""},
        {"https://example/", ""},
        {"about:blank", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(navigate(c.address), c.stopped.empty());
        EXPECT_EQ(stopped_as(), c.stopped.empty() ? "0 events" : c.stopped);
    }
}

TEST_F(SensitiveSites, AConfirmedSiteStaysOpenForTenMinutes) {
    confirm_sensitive_site(*state->privacy.sensitive_sites, "bank.example");
    EXPECT_TRUE(navigate("https://www.bank.example/"));
    EXPECT_FALSE(navigate("https://shop.example/")) << "only the confirmed site opens";
    // Takes the event of the shop.example stop, so that stopped_as at the end finds only the last
    // one.
    posted();
    now += 599s;
    EXPECT_TRUE(navigate("https://bank.example/"));
    // The confirmation holds for less than 600 seconds: the site opens at 599 and is stopped at
    // exactly 600. The visit at 599 does not extend it.
    now += 1s;
    EXPECT_FALSE(navigate("https://bank.example/"));
    EXPECT_EQ(stopped_as(), "bank.example https://bank.example/");
}

TEST_F(SensitiveSites, OtherRulesComeFirst) {
    // An http address is refused before the list of sites is looked at, so the phone is not asked
    // about a page that would not open anyway.
    EXPECT_FALSE(navigate("http://bank.example/"));
    auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::BlockedHttp>(events[0]));
    // The tracking parameter is dealt with first: this navigation stops, and the event carries the
    // cleaned address instead of asking for a confirmation.
    EXPECT_FALSE(navigate("https://bank.example/?utm_source=x"));
    events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::OpenUrl>(events[0]).address, "https://bank.example/");
}

TEST_F(SensitiveSites, WithoutALiveSessionTheOwnerIsToldToReconnect) {
    on_user_event(*state, event::SensitiveSite{"bank.example", "https://bank.example/"}, control);
    EXPECT_EQ(toasts(),
              (std::vector<std::string>{
                  "bank.example is a sensitive site: it opens only after your phone confirms, so reconnect first."}));
    // Nothing could be sent without a session, so no entry may stay behind: it would make later
    // visits look as if the phone had already been asked.
    EXPECT_TRUE(state->visit.step_up_answers.empty());
    // A site already waiting for the phone is not asked again, nor is the owner told anything.
    state->visit.step_up_answers[3] = {"bank.example", "https://bank.example/"};
    // The address differs from the waiting one, so it is the host that decides whether a request
    // is already under way.
    on_user_event(*state, event::SensitiveSite{"bank.example", "https://bank.example/b"}, control);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(state->visit.step_up_answers.size(), 1u);
}

TEST_F(SensitiveSites, ThePhonesAnswerOpensOrKeepsTheSiteClosed) {
    struct Case {
        std::string name;
        std::uint32_t request_id;
        bool approved;
        std::string address;
        std::vector<std::string> toasts;
        std::string loaded;  // what the page view was told to open
        bool confirmed;
    } cases[] = {
        {"unknown request", 8, true, "https://bank.example/a", {}, "about:blank", false},
        {"confirmed",
         7,
         true,
         "https://bank.example/a",
         {"Confirmed on your phone: bank.example is open for 10 minutes."},
         "https://bank.example/a",
         true},
        {"refused",
         7,
         false,
         "https://bank.example/a",
         {"Your phone did not confirm, so bank.example stays closed."},
         "about:blank",
         false},
        {"confirmed, but the address is not safe",
         7,
         true,
         "http://bank.example/a",
         {"Confirmed on your phone: bank.example is open for 10 minutes.",
          "Blocked: Orva opens secure (https) pages only."},
         "about:blank",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock stands still here, so a confirmation from one case would last into the next.
        // Clearing also empties the list of hosts, which is why it is filled again.
        clear_sensitive_sites(*state->privacy.sensitive_sites);
        replace_sensitive_hosts(*state->privacy.sensitive_sites, {"bank.example"});
        engine.page->uri = "about:blank";
        state->privacy.pages_blocked = 0;
        // Request 7 is the only one waiting. The answer to 8 must change nothing and leave this
        // entry in place, while an answer to 7 removes it whether the phone approved or not.
        state->visit.step_up_answers = {{7, {"bank.example", c.address}}};
        on_session_event(*state, ev::StepUpAnswered{c.request_id, c.approved});
        EXPECT_EQ(toasts(), c.toasts);
        EXPECT_EQ(engine.page->uri, c.loaded);
        EXPECT_EQ(state->visit.step_up_answers.size(), c.request_id == 7 ? 0u : 1u);
        // The function gives a value while the site still needs the phone, hence the negation. It
        // is asked with a fixed https address, so the http case can show that the site was
        // confirmed although its page did not open.
        EXPECT_EQ(sensitive_site_to_confirm(*state->privacy.sensitive_sites, "https://bank.example/").has_value(),
                  !c.confirmed);
        // The stored address is checked again after the approval, so the http one counts as a
        // blocked page.
        EXPECT_EQ(state->privacy.pages_blocked, c.address.starts_with("http:") ? 1u : 0u);
    }
}

TEST_F(SensitiveSites, TheSitesThePageShownAndTheWaitingStepUp) {
    state->visit.url = "https://www.bank.example/home";
    EXPECT_EQ(sensitive_hosts(*state->privacy.sensitive_sites),
              (std::vector<std::string>{"bank.example", "shop.example"}));
    EXPECT_EQ(ui()["hood"]["site"], "bank.example");
    EXPECT_TRUE(current_site_is_sensitive(*state));
    for (auto url : {"https://example.org/", "about:blank", "https://xbank.example/"}) {
        state->visit.url = url;
        EXPECT_FALSE(current_site_is_sensitive(*state)) << url;
    }
    // Indexing a missing key of a mutable nlohmann value also yields null, so this holds whether
    // the entry is null or absent.
    EXPECT_EQ(ui()["session"]["attention"], nullptr);
    state->visit.step_up_answers[4] = {"shop.example", "https://shop.example/"};
    EXPECT_EQ(ui()["session"]["attention"], (nlohmann::json{{"id", "sensitive.waiting"},
                                                            {"text", "Confirm on your phone to open shop.example."},
                                                            {"values", {"shop.example"}}}));
    // The request for shop.example is still waiting, so this shows that the idle warning wins when
    // both apply.
    state->visit.idle_warning_shown = true;
    EXPECT_EQ(ui()["session"]["attention"]["text"],
              "Your Wallet closes in a minute: this computer has not been used for a while.");
}

TEST_F(SensitiveSites, AnEndedSessionAndTheResetForgetWhatWaited) {
    state->visit.step_up_answers[1] = {"bank.example", "https://bank.example/"};
    // A normal end and a lost link arrive as separate events, and both must forget the waiting
    // requests: an entry left behind would keep its site from being asked about in the next
    // session.
    on_session_event(*state, ev::Ended{0});
    EXPECT_TRUE(state->visit.step_up_answers.empty());
    state->visit.step_up_answers[2] = {"bank.example", "https://bank.example/"};
    on_session_event(*state, ev::LinkLost{core::CoreError::io()});
    EXPECT_TRUE(state->visit.step_up_answers.empty());

    // One site is confirmed and another is waiting, so the reset has something to remove of each
    // kind.
    confirm_sensitive_site(*state->privacy.sensitive_sites, "bank.example");
    state->visit.step_up_answers[3] = {"shop.example", "https://shop.example/"};
    reset_after_session(*state);
    EXPECT_TRUE(state->visit.step_up_answers.empty());
    EXPECT_TRUE(sensitive_hosts(*state->privacy.sensitive_sites).empty());
    EXPECT_TRUE(state->privacy.sensitive_sites->confirmed.empty());
    // The site opens because the list is now empty; the earlier confirmation was just seen to be
    // gone.
    EXPECT_TRUE(navigate("https://bank.example/"));
}

}  // namespace
}  // namespace orva::desktop::test
