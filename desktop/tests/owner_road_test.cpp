// ctest-labels: threads
// What the owner meets on the main road, on the fake engine: the simulated phone's screen beside
// the page, one attempt at a time, the messages under the toolbar, error pages, the visit badge,
// Home after approval, feedback for bookmarks and sign-ins, the browser's keys and the notice in
// the page's language. Each case puts in a state and events and reads what the page is told.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/embedded.hpp"
#include "app/event_handler.hpp"
#include "app/loop.hpp"
#include "app/state_push.hpp"
#include "app/web_views.hpp"
#include "engine/page_errors.hpp"
#include "support/fake_writer.hpp"
#include "support/phone_visit.hpp"

namespace orva::desktop::test {
namespace {

using nlohmann::json;

class OwnerRoad : public PhoneVisitTest {
public:
    // What the cases of the table use.
    using PhoneVisitTest::new_toasts;
    using ShellTest::engine;
    using ShellTest::message;
    using ShellTest::now;
    using ShellTest::state;

protected:
    void SetUp() override {
        PhoneVisitTest::SetUp();
        // The page's rectangle as laid out, not rounded to the letterbox's steps.
        state->privacy.letterbox_on = false;
        message("ready");
        new_toasts();
    }

public:
    json pushed() {
        push_state(*state);
        return ui_state();
    }
    void fire(UserEvent event) { on_user_event(*state, std::move(event), control); }
    /// The scripts run in the ui view since the last look, but the pushes of the whole state.
    std::vector<std::string> new_calls() {
        std::vector<std::string> out;
        for (auto& script : new_ui_scripts())
            if (!script.starts_with("orva.set(")) out.push_back(std::move(script));
        return out;
    }
    /// What the phone's screen was last told to show.
    json phone_screen() {
        auto scripts = ui_scripts();
        for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
            if (it->starts_with("orva.sim(")) return json::parse(it->substr(9, it->size() - 10));
        return {};
    }
    /// A visit whose Wallet is open, without a phone: enough for the commands that only look.
    void pretend_wallet_open() {
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        writer.install(*state);
    }
    FakeWriter writer;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::ranges::find(list, item) != list.end();
}

// The cases of the owner's road that need no phone: a state and events in, what the page is told out.
struct RoadCase {
    const char* name;
    std::function<void(OwnerRoad&)> run;
};

const RoadCase kCases[] = {
    {"messages under the bar move the page down and never cover it",
     [](OwnerRoad& t) {
         t.message("overlay", "0");
         t.message("messages", "64");
         EXPECT_EQ(t.engine.page->bounds.y, 56 + 64);
         EXPECT_EQ(t.engine.ui->bounds.height, 56 + 64);
         t.message("messages", "1000");  // a runaway page takes at most 400
         EXPECT_EQ(t.engine.page->bounds.y, 56 + 400);
         for (const char* bad : {"", "abc", "-3", "12px", "nan"}) {
             t.message("messages", bad);
             EXPECT_EQ(t.engine.page->bounds.y, 56 + 400) << bad;
         }
         t.message("messages", "0");
         EXPECT_EQ(t.engine.page->bounds.y, 56);
         EXPECT_EQ(t.engine.ui->bounds.height, 56);
     }},
    {"a page that could not be opened shows no lock until another page commits",
     [](OwnerRoad& t) {
         const GuardReport gone{GuardReport::Kind::NavigationError, "gone.example", "No site with that name was found.",
                                0, "https://gone.example/"};
         // The view may still show the last page while the failed load is refused.
         t.engine.page->uri = "https://before.example/";
         t.fire(event::PageLoaded{false});
         t.fire(event::Guard{gone});
         t.fire(event::PageLoaded{true});  // the refused load ends
         t.engine.page->uri = "https://gone.example/";
         t.fire(event::PageLoaded{false});  // the error page in its place
         t.fire(event::PageCommitted{"https://gone.example/"});
         t.fire(event::PageLoaded{true});
         auto ui = t.pushed();
         EXPECT_EQ(ui["url"], "https://gone.example/");
         EXPECT_EQ(ui["failed"], true);
         // Asked again, the page is no longer taken for failed until it fails again.
         t.message("reload");
         EXPECT_EQ(t.pushed()["failed"], false);
         t.fire(event::Guard{gone});
         EXPECT_EQ(t.pushed()["failed"], true);
         // Another page commits: the error page is gone, and coming back to the address is no
         // failure until it fails again.
         t.engine.page->uri = "https://example.org/";
         t.fire(event::PageLoaded{false});
         t.fire(event::PageCommitted{"https://example.org/"});
         EXPECT_EQ(t.pushed()["failed"], false);
         t.engine.page->uri = "https://gone.example/";
         t.fire(event::PageLoaded{false});
         EXPECT_EQ(t.pushed()["failed"], false);
     }},
    {"a refused certificate shows no lock either",
     [](OwnerRoad& t) {
         t.engine.page->uri = "https://self-signed.example/";
         t.fire(event::PageLoaded{false});
         t.fire(event::Guard{
             {GuardReport::Kind::CertificateError, "self-signed.example", "its security certificate is not trusted"}});
         EXPECT_EQ(t.pushed()["failed"], true);
     }},
    {"a permission request is not a failed page",
     [](OwnerRoad& t) {
         t.engine.page->uri = "https://maps.example/";
         t.fire(event::PageLoaded{false});
         t.fire(event::Guard{{GuardReport::Kind::PermissionAsked, "maps.example", "your location", 3}});
         EXPECT_EQ(t.pushed()["failed"], false);
     }},
    {"the badge tells a guest's time and the changes waiting or sealed",
     [](OwnerRoad& t) {
         t.state->visit.guest_until = t.now + std::chrono::seconds(1500);
         t.state->visit.link_state = LinkState::Lost;
         t.state->visit.awaiting_ack = {{4, "wallet/bookmarks"}, {5, "wallet/logins"}};
         t.state->visit.sealed_changes = {5};
         auto ui = t.pushed();
         EXPECT_EQ(ui["link"], "lost");
         EXPECT_EQ(ui["visit"]["guestLeft"], 1500);
         EXPECT_EQ(ui["visit"]["waiting"], 2);
         EXPECT_EQ(ui["visit"]["sealed"], 1);
         t.now += std::chrono::seconds(2000);  // past the end: never a negative time
         EXPECT_EQ(t.pushed()["visit"]["guestLeft"], 0);
         t.state->visit.guest_until.reset();
         EXPECT_TRUE(t.pushed()["visit"]["guestLeft"].is_null());
     }},
    {"the star says why it did nothing",
     [](OwnerRoad& t) {
         t.pretend_wallet_open();
         t.state->visit.items.bookmarks.push_back({core::SecretString("Kept"),
                                                   core::SecretString("https://kept.example/")});
         const std::pair<std::string, std::string> rows[] = {
             {"http://plain.example/", "Only a secure (https) page that opened can be bookmarked."},
             {"about:blank", "Only a secure (https) page that opened can be bookmarked."},
             {"https://", "Only a secure (https) page that opened can be bookmarked."},
             {"https://kept.example/", "This page is already in your bookmarks."},
         };
         for (const auto& [url, toast] : rows) {
             t.state->visit.url = url;
             t.message("bookmark");
             EXPECT_EQ(t.new_toasts(), std::vector<std::string>{toast}) << url;
         }
         EXPECT_TRUE(t.writer.puts.empty());
         // The page of a failed load keeps its address but is no page to keep.
         t.state->visit.url = "https://gone.example/";
         t.state->visit.failed_url = t.state->visit.url;
         t.message("bookmark");
         EXPECT_EQ(t.new_toasts(),
                   std::vector<std::string>{"Only a secure (https) page that opened can be bookmarked."});
     }},
    {"deleting a bookmark or a sign-in says what went",
     [](OwnerRoad& t) {
         t.pretend_wallet_open();
         t.state->visit.items.bookmarks.push_back({core::SecretString("News"),
                                                   core::SecretString("https://news.example/")});
         t.state->visit.items.bookmarks.push_back({core::SecretString(""),
                                                   core::SecretString("https://bare.example/")});
         t.state->visit.items.logins.push_back({core::SecretString("mail.example"), core::SecretString("ana"),
                                                core::SecretString("pw"), core::SecretString(), 0});
         t.message("bookmark-delete", "1");
         t.writer.acknowledge(*t.state, 1, 40);  // the list's first write makes the item
         t.message("bookmark-delete", "0");
         t.message("login-delete", "0");
         EXPECT_EQ(t.new_toasts(),
                   (std::vector<std::string>{"Bookmark deleted: https://bare.example/.", "Bookmark deleted: News.",
                                             "Sign-in for mail.example deleted from your Wallet."}));
         EXPECT_TRUE(t.state->visit.items.bookmarks.empty());
         // One that cannot be recorded stays and says so.
         t.state->visit.items.bookmarks.push_back({core::SecretString("News"),
                                                   core::SecretString("https://news.example/")});
         t.writer.route.reset();
         t.message("bookmark-delete", "0");
         EXPECT_EQ(t.new_toasts(), std::vector<std::string>{"Bookmark not deleted. Try again in a moment."});
         EXPECT_EQ(t.state->visit.items.bookmarks.size(), 1u);
     }},
    {"history gives a page its own title, not the last page's",
     [](OwnerRoad& t) {
         t.pretend_wallet_open();
         t.state->visit.items.history.on = true;
         t.engine.page->uri = "https://first.example/";
         t.fire(event::PageLoaded{false});
         t.fire(event::PageTitle{"First"});
         t.fire(event::PageLoaded{true});
         t.engine.page->uri = "https://second.example/";
         t.fire(event::PageLoaded{false});
         t.fire(event::PageLoaded{true});  // its title comes after the load
         ASSERT_EQ(t.state->visit.items.history.visits.size(), 2u);
         EXPECT_EQ(t.state->visit.items.history.visits.back().title.view(), "");
         t.fire(event::PageTitle{"Second"});
         EXPECT_EQ(t.state->visit.items.history.visits.front().title.view(), "First");
         EXPECT_EQ(t.state->visit.items.history.visits.back().title.view(), "Second");
     }},
    {"Ctrl+D reaches the page's bookmark key from the page view too",
     [](OwnerRoad&) {
         auto keys = browser_keys_of(embedded::browser_keys());
         EXPECT_TRUE(std::ranges::find(keys, KeyChord{true, false, "d"}) != keys.end());
         EXPECT_TRUE(std::ranges::find(keys, KeyChord{true, false, "l"}) != keys.end());
     }},
    {"the zoom keys step through the sizes and back",
     [](OwnerRoad& t) {
         t.message("overlay", "0");
         const std::pair<const char*, std::uint16_t> steps[] = {
             {"in", 125}, {"in", 150}, {"out", 125}, {"reset", 100}, {"out", 100}, {"sideways", 100},
             {"in", 125}, {"in", 150}, {"in", 175},  {"in", 200},    {"in", 200},
         };
         for (const auto& [argument, size] : steps) {
             t.message("zoom", argument);
             ASSERT_TRUE(t.state->visit.display_settings) << argument;
             EXPECT_EQ(t.state->visit.display_settings->text_size, size) << argument;
         }
         // The toolbar grows with the zoom and the page stays under it.
         EXPECT_EQ(t.engine.ui->bounds.height, 112);
         EXPECT_EQ(t.engine.page->bounds.y, 112);
         // The language the Wallet chose stays.
         t.state->visit.display_settings->language = 1;
         t.message("zoom", "reset");
         EXPECT_EQ(t.state->visit.display_settings->language, 1);
         EXPECT_EQ(t.pushed()["display"]["size"], 100);
     }},
    {"the notice after a reset carries its texts for the page's Spanish",
     [](OwnerRoad& t) {
         t.state->notice = "Your phone ended this session. This computer was wiped.";
         t.state->notice_parts = {ShownText(UiText::visit_ended_by_phone)};
         auto ui = t.pushed();
         EXPECT_EQ(ui["session"]["notice"], *t.state->notice);
         ASSERT_EQ(ui["session"]["noticeParts"].size(), 1u);
         EXPECT_EQ(ui["session"]["noticeParts"][0]["id"], "visit.ended_by_phone");
         t.message("notice-ok");
         EXPECT_TRUE(t.state->notice_parts.empty());
         EXPECT_TRUE(t.pushed()["session"]["noticeParts"].empty());
     }},
    {"cancel does nothing to a live session",
     [](OwnerRoad& t) {
         t.state->visit.link_state = LinkState::Live;
         t.state->visit.approved_at = t.now;
         auto generation = t.state->phone.link_generation;
         t.message("cancel");
         EXPECT_EQ(t.state->visit.link_state, LinkState::Live);
         EXPECT_EQ(t.state->phone.link_generation, generation);
         t.state->visit.link_state = LinkState::Lost;
         t.message("cancel");
         EXPECT_EQ(t.state->visit.link_state, LinkState::Lost);
     }},
};

class OwnerRoadCase : public OwnerRoad, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(OwnerRoadCase, GivesThePageWhatTheOwnerNeeds) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Cases, OwnerRoadCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoadCase>& info) {
                             std::string name;
                             bool upper = true;
                             for (char c : std::string(info.param.name)) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                                 upper = false;
                             }
                             return name;
                         });

TEST(ErrorPages, EveryKindSaysItsReasonAndTheCertificateNoWayAround) {
    struct Row {
        PageFailure failure;
        std::string heading, reason;
    };
    const Row rows[] = {
        {{LoadFailure::Unreachable, "gone.example", ""}, "This page could not be opened", "could not be reached"},
        {{LoadFailure::TimedOut, "slow.example", ""}, "This page could not be opened", "took too long"},
        {{LoadFailure::Offline, "", ""}, "This page could not be opened", "not connected to the internet"},
        {{LoadFailure::NameNotFound, "", "No site with that name was found."},
         "This page could not be opened",
         "No site with that name"},
        {{LoadFailure::Certificate, "bad.example", "its security certificate has expired"},
         "This site was stopped",
         "bad.example could not prove who it is: its security certificate has expired."},
        {{LoadFailure::Certificate, "", "its security certificate is not trusted"},
         "This site was stopped",
         "This site could not prove who it is"},
    };
    for (const auto& row : rows) {
        auto page = failure_page_html(row.failure);
        SCOPED_TRACE(page);
        EXPECT_NE(page.find("<h1>" + row.heading + "</h1>"), std::string::npos);
        EXPECT_NE(page.find(row.reason), std::string::npos);
        EXPECT_NE(page.find("id=\"hint\""), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
    // A site's name goes in as text.
    auto page = failure_page_html({LoadFailure::Certificate, "<b>x</b>", "its security certificate is not trusted"});
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

// The road with the simulated phone: its screen beside the page, cancel and retry, Home after
// approval, and the screen kept through the visit.
TEST_F(OwnerRoad, ThePhoneStaysBesideThePageAndOneAttemptAnswersAtATime) {
    message("sim");
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.ask && state->visit.link_state == LinkState::Approving; }));
    auto first_question = state->sim.screen.ask->id;

    // The phone's screen has its place at the right while the page shows, and the page view
    // leaves it free.
    message("overlay", "0");
    EXPECT_EQ(pushed()["side"], kPhoneSideWidth);
    EXPECT_EQ(engine.page->bounds.width, 1240 - kPhoneSideWidth);
    EXPECT_EQ(engine.ui->bounds.height, 820);
    EXPECT_TRUE(engine.page->visible);

    // Cancel ends the attempt on both sides: the phone's question goes from its screen.
    message("cancel");
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    EXPECT_FALSE(state->sim.screen.ask);
    EXPECT_TRUE(phone_screen()["ask"].is_null());

    // The phone withdraws a question whose computer went, and a withdrawn question is no
    // refusal: cancels in a row never lock this computer out (three refusals would).
    for (int i = 0; i < 3; ++i) {
        message("sim");
        ASSERT_TRUE(pump_until([&] {
            return state->sim.screen.ask && state->visit.link_state == LinkState::Approving;
        })) << i;
        message("cancel");
        EXPECT_FALSE(state->sim.screen.ask);
    }

    // The next attempt asks its own question, and one answer opens the Wallet once.
    message("sim");
    ASSERT_TRUE(pump_until([&] { return state->sim.screen.ask && state->visit.link_state == LinkState::Approving; }));
    EXPECT_NE(state->sim.screen.ask->id, first_question);
    ASSERT_EQ(state->visit.comparison_code, state->sim.screen.ask->code);
    new_toasts();
    new_calls();
    message("sim-approve", std::to_string(state->sim.screen.ask->id) + "|once");
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    auto toasts = new_toasts();
    EXPECT_EQ(std::ranges::count(toasts, "Approved. Your most important data arrives first."), 1) << toasts.size();
    // The owner lands at Home, where the Wallet's bookmarks are; the phone's screen stays.
    auto calls = new_calls();
    EXPECT_TRUE(has(calls, "orva.home()"));
    EXPECT_FALSE(has(calls, "orva.close()"));
    EXPECT_EQ(phone_screen()["running"], true);
    EXPECT_EQ(pushed()["side"], kPhoneSideWidth);
    EXPECT_FALSE(state->sim.screen.ask);

    // With the letterbox the page still keeps clear of the phone's screen.
    state->privacy.letterbox_on = true;
    layout_views(*state);
    EXPECT_LE(engine.page->bounds.x + engine.page->bounds.width, 1240 - kPhoneSideWidth);

    // A window too narrow for both keeps the page whole; the screen is a panel then.
    engine.size = {600, 800};
    layout_views(*state);
    EXPECT_EQ(pushed()["side"], 0);
    EXPECT_EQ(engine.page->bounds.width, 600);
}

}  // namespace
}  // namespace orva::desktop::test
