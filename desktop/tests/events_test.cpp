// ctest-labels: threads
#include "app/events.hpp"

#include <thread>

#include "app/state_push.hpp"
#include "support/shell_fixture.hpp"
#include "app/event_handler.hpp"
#include "privacy/local_guard.hpp"
#include "app/privacy.hpp"
#include "app/web_views.hpp"

namespace orva::desktop::test {
namespace {

// A post wakes the loop only when it finds the queue empty: two posts give one wake, and after
// take_all has drained both, the third post gives the second.
TEST(EventQueue, WakesOnlyWhenItTurnsNonEmptyAndDropsAfterClose) {
    int wakes = 0;
    EventQueue queue([&] { ++wakes; });
    EXPECT_TRUE(queue.post(event::BlockedHttp{}));
    EXPECT_TRUE(queue.post(event::BlockedLocal{}));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.take_all().size(), 2u);
    EXPECT_TRUE(queue.post(event::ShowHome{}));
    EXPECT_EQ(wakes, 2);
    // Closing also discards what still waits: the ShowHome posted just before is gone from
    // take_all, and later posts report false.
    queue.close();
    EXPECT_FALSE(queue.post(event::ShowHome{}));
    EXPECT_TRUE(queue.take_all().empty());
    // A default-made sender has no queue, so its post reports false.
    EXPECT_FALSE(UserEventSender().post(event::ShowHome{}));
}

// The views post while the shell is built, before the loop attaches: those events must still
// reach it, or every later post finds the queue non-empty and the loop is never woken.
TEST(EventQueue, EventsPostedBeforeTheLoopAttachesWakeIt) {
    EventQueue queue;
    EXPECT_TRUE(queue.post(event::BlockedHttp{}));
    int wakes = 0;
    queue.set_wake([&] { ++wakes; });
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(queue.post(event::ShowHome{}));
    EXPECT_EQ(wakes, 1);  // one wake is on its way already
    EXPECT_EQ(queue.take_all().size(), 2u);
    queue.set_wake([&] { wakes += 10; });  // nothing waiting: no wake
    EXPECT_EQ(wakes, 1);
    // The queue was drained above, so this post runs the second callback: 1 + 10 = 11. That stays
    // the final count because the callback set after close never adds its 100.
    EXPECT_TRUE(queue.post(event::ShowHome{}));
    queue.close();
    queue.set_wake([&] { wakes += 100; });  // a closed queue wakes no one
    EXPECT_EQ(wakes, 11);
}

TEST(EventQueue, AWakeWithoutAnEventReachesTheLoopUntilItCloses) {
    int wakes = 0;
    auto queue = std::make_shared<EventQueue>([&] { ++wakes; });
    UserEventSender sender(queue);
    // Unlike a post, wake() calls the callback each time, even though the queue is empty
    // throughout: two calls, two wakes.
    sender.wake();
    sender.wake();
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(queue->take_all().empty());
    queue->close();
    sender.wake();
    EXPECT_EQ(wakes, 2);
    UserEventSender().wake();  // a sender of no queue does nothing
}

// Four threads post 500 events each. Events of different threads may mix freely, so order is
// checked only within a thread.
TEST(EventQueue, ManyThreadsPostAndEveryEventArrivesInOrderPerThread) {
    auto queue = std::make_shared<EventQueue>();
    // Atomic because the callback runs inside post, on whichever thread made the queue non-empty.
    std::atomic<int> wakes{0};
    queue->set_wake([&] { ++wakes; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([queue, t] {
            // The captured shared pointer keeps the queue alive for the thread, and each thread
            // makes a sender of its own.
            UserEventSender sender(queue);
            for (int i = 0; i < 500; ++i) sender.post(event::PageTitle{std::to_string(t) + ":" + std::to_string(i)});
        });
    std::vector<int> last(4, -1);
    std::size_t seen = 0;
    // Polls until all 4 x 500 = 2000 events have been taken; wakes are counted but not waited for.
    while (seen < 2000) {
        for (auto& e : queue->take_all()) {
            auto& title = std::get<event::PageTitle>(e).title;
            // A title is the thread number, a colon and the index, so "3:120" gives t = 3 and i =
            // 120. Reading one character and skipping two holds only while thread numbers have a
            // single digit.
            int t = title[0] - '0';
            int i = std::stoi(title.substr(2));
            // The entries of last start at -1, so each thread's first index must be 0, and a lost,
            // doubled or reordered event breaks the step of one.
            EXPECT_EQ(i, last[t] + 1);
            last[t] = i;
            ++seen;
        }
        std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
    // How many wakes there are depends on how posts and drains interleave; only the first post
    // into the empty queue is certain to cause one.
    EXPECT_GE(wakes.load(), 1);
}

// Text before the first line feed is the command and all after it the argument, later line feeds
// included. Without a line feed, as in "ready", the whole text is the command and the argument is
// empty.
TEST(Callbacks, IpcSplitsAtTheFirstLineFeed) {
    auto queue = std::make_shared<EventQueue>();
    UserEventSender sender(queue);
    struct Case {
        std::string text, command, argument;
    } cases[] = {{"nav\nexample.com", "nav", "example.com"},
                 {"go\n", "go", ""},
                 {"ready", "ready", ""},
                 {"item-set\nwallet/home\n{}", "item-set", "wallet/home\n{}"}};
    for (const auto& c : cases) {
        ipc_to_user_event(sender, "about:blank", c.text);
        auto events = queue->take_all();
        ASSERT_EQ(events.size(), 1u);
        auto& m = std::get<event::UiMessage>(events[0]);
        // The address and the command are joined by a NUL byte. It is added as a character because
        // a C string literal would end at it.
        EXPECT_EQ(m.text, std::string("about:blank") + '\0' + c.command);
        EXPECT_EQ(m.argument, c.argument);
    }
}

// The gate lets about:blank through once by itself, then once more for each time the shared flag
// is set. Another address is refused.
TEST(Callbacks, UiGateAllowsTheFirstLoadAndEachReloadOnce) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    UiNavigationGate gate(flag);
    EXPECT_TRUE(gate("about:blank"));
    EXPECT_FALSE(gate("https://evil.example/"));
    // Setting the flag grants a single reload: the gate clears it as it lets the load through, so
    // the next about:blank is refused again.
    flag->store(true);
    EXPECT_TRUE(gate("about:blank"));
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(gate("about:blank"));
}

// Calls on_page_navigation directly, without a web view: the return value says whether the page
// may load, and the queue holds what the shell would be told.
class PageNavigation : public ::testing::Test {
protected:
    PageNavigation() {
        auto sets = std::make_shared<core::FilterSets>();
        // The two sets match differently: a listed domain also covers the hosts below it, so
        // bad.example catches a.b.bad.example.
        sets->phish_hosts.insert("login-bank.example");
        sets->phish_domains.insert("bad.example");
        // These values are matched to the members by position, so this list must follow any change
        // in the order of PageNavigationRules. The counter of stripped addresses starts at 0.
        rules = {sets,
                 core::new_local_network_rule(),
                 std::make_shared<std::atomic<std::uint32_t>>(0),
                 std::make_shared<PageHost>(),
                 std::make_shared<SensitiveSiteState>(),
                 nullptr};
    }
    bool navigate(const std::string& uri) { return on_page_navigation(sender, rules, uri); }
    // Drains the queue, so each call returns only the events since the last one.
    std::deque<UserEvent> events() { return queue->take_all(); }
    std::string page_host() {
        // The host is copied into the return value while the lock is still held.
        std::lock_guard lock(rules.page_host->mutex);
        return rules.page_host->host;
    }

    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    // Built from queue, so it must stay declared after it.
    UserEventSender sender{queue};
    PageNavigationRules rules;
};

TEST_F(PageNavigation, SafeAddressesPassAndRecordTheirHost) {
    for (auto ok : {"about:blank", "https://Example.com/", "blob:https://example.com/x"}) {
        EXPECT_TRUE(navigate(ok)) << ok;
        EXPECT_TRUE(events().empty());
    }
    EXPECT_TRUE(navigate("https://www.example.org/a"));
    EXPECT_EQ(page_host(), "www.example.org");
    EXPECT_TRUE(navigate("about:blank"));
    EXPECT_EQ(page_host(), "");
}

TEST_F(PageNavigation, UnsafeAddressesAreRefusedAsInsecure) {
    for (auto bad :
         {"http://example.com/", "http://127.0.0.1:80@evil.com/", "file:///etc/passwd", "data:text/html,x"}) {
        EXPECT_FALSE(navigate(bad)) << bad;
        auto e = events();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<event::BlockedHttp>(e[0])) << bad;
    }
}

// The navigation itself is refused, and an OpenUrl event carries the same address without its
// tracking parameters. Opening that one finds nothing to strip, so it passes, the count stays at 1
// and refusals cannot go round in a loop.
TEST_F(PageNavigation, TrackingParametersAreStrippedOncePerRefusal) {
    EXPECT_FALSE(navigate("https://example.com/a?utm_source=x&id=3"));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    auto cleaned = std::get<event::OpenUrl>(e[0]).address;
    EXPECT_EQ(cleaned.find("utm_"), std::string::npos);
    EXPECT_NE(cleaned.find("id=3"), std::string::npos);
    EXPECT_EQ(rules.stripped->load(), 1u);
    EXPECT_TRUE(navigate(cleaned));  // the cleaned address passes
    EXPECT_EQ(rules.stripped->load(), 1u);
}

TEST_F(PageNavigation, APageCannotOpenTheLocalNetworkButATypedAddressCan) {
    EXPECT_FALSE(navigate("http://127.0.0.1:8000/"));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::BlockedLocal>(e[0]));
    EXPECT_FALSE(navigate("https://192.168.1.1/"));
    // Throws away the event of the refusal above, so that the last check sees only what the
    // allowed navigations post.
    events();
    // Once the typed address is remembered, the same host and port may open, even over plain http.
    core::remember_typed_local_host(rules.local_rule, "http://127.0.0.1:8000/");
    EXPECT_TRUE(navigate("http://127.0.0.1:8000/"));
    // The local page may open another page of the same computer.
    EXPECT_TRUE(navigate("http://127.0.0.1:8000/b.html"));
    EXPECT_TRUE(events().empty());
}

// One address is caught by the host list and the other through its parent domain; the event names
// the host visited, not the list entry.
TEST_F(PageNavigation, PhishingHostsAreRefusedWithTheirHost) {
    for (auto [uri, host] : {std::pair{"https://login-bank.example/", "login-bank.example"},
                             std::pair{"https://a.b.bad.example/x", "a.b.bad.example"}}) {
        EXPECT_FALSE(navigate(uri));
        auto e = events();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(std::get<event::PhishBlocked>(e[0]).host, host);
    }
    // The text bank.example also ends the listed login-bank.example, but it is a host of its own
    // and passes.
    EXPECT_TRUE(navigate("https://bank.example/"));
}

// Hands events straight to on_user_event on a started shell, then reads the scripts sent to the
// UI. SetUp discards the scripts of the start, so a test sees only its own.
class UserEvents : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        new_ui_scripts();
    }
    void handle(UserEvent e) { on_user_event(*state, std::move(e), control); }
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (auto& s : new_ui_scripts())
            if (s.starts_with("orva.toast(")) out.push_back(s);
        return out;
    }
};

// The state push must come last, after any other script of the event, so that the UI ends up with
// the state the handler left.
TEST_F(UserEvents, EveryEventEndsWithAPush) {
    handle(event::BlockedLocal{});
    auto scripts = new_ui_scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().starts_with("orva.set("));
    EXPECT_EQ(state->privacy.pages_blocked, 1u);
}

TEST_F(UserEvents, PageLoadAndTitle) {
    // PageLoaded carries no address, so the handler takes it from the page view; the test sets it
    // there first.
    engine.page->uri = "https://example.com/";
    handle(event::PageLoaded{false});
    EXPECT_EQ(state->visit.url, "https://example.com/");
    std::string long_title;
    // This character takes two bytes in UTF-8: 400 of them are 800 bytes, and the cut to 300
    // characters leaves 600.
    for (int i = 0; i < 400; ++i) long_title += "\xc3\xa9";
    handle(event::PageTitle{long_title});
    EXPECT_EQ(state->visit.title.size(), 600u);  // 300 characters, never half of one
}

TEST_F(UserEvents, OpenUrlChecksTheAddress) {
    handle(event::OpenUrl{"https://example.com/new"});
    EXPECT_EQ(engine.page->uri, "https://example.com/new");
    // Drops the scripts of the successful opening, so toasts() below sees only the refusal.
    new_ui_scripts();
    handle(event::OpenUrl{"http://example.com/"});
    EXPECT_EQ(engine.page->uri, "https://example.com/new");
    EXPECT_EQ(state->privacy.pages_blocked, 1u);
    EXPECT_EQ(toasts(), (std::vector<std::string>{"orva.toast(\"Blocked: Orva opens secure (https) pages only.\","
                                                  "{\"id\":\"blocked.https_only\",\"values\":[]})"}));
}

TEST_F(UserEvents, BlockedPagesDownloadsAndPhishing) {
    handle(event::BlockedHttp{});
    EXPECT_EQ(toasts(),
              (std::vector<std::string>{"orva.toast(\"Blocked an insecure (http) page. Orva opens https pages only.\","
                                        "{\"id\":\"blocked.http\",\"values\":[]})"}));
    handle(event::DownloadBlocked{});
    EXPECT_EQ(state->privacy.downloads_blocked, 1u);
    EXPECT_EQ(toasts(),
              (std::vector<std::string>{"orva.toast(\"Downloads are off, so nothing is saved to this computer.\","
                                        "{\"id\":\"blocked.download\",\"values\":[]})"}));
    // A phishing block has its own counter and keeps the host in the state, while the UI is told
    // to open its "phish" view.
    handle(event::PhishBlocked{"bad.example"});
    EXPECT_EQ(state->privacy.phish_blocked, 1u);
    EXPECT_EQ(state->privacy.phish_host, "bad.example");
    handle(event::ShowHome{});
    auto scripts = ui_scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "orva.open(\"phish\")"), scripts.end());
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "orva.home()"), scripts.end());
}

TEST_F(UserEvents, MediaRequestsAreAnsweredWithoutAWallet) {
    struct Recorder : MediaResponder {
        // Points at the test's variable because the event owns the responder and is moved into the
        // handler. The status starts at 0, so 404 proves that an answer was given.
        std::uint16_t* status;
        explicit Recorder(std::uint16_t* s) : status(s) {}
        void respond(std::uint16_t code, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                     std::string) override {
            *status = code;
        }
    };
    std::uint16_t status = 0;
    handle(event::MediaRequest{{"vedudovez://x/1", {}}, std::make_shared<Recorder>(&status)});
    EXPECT_EQ(status, 404);
}

TEST_F(UserEvents, PageViewCallbacksPostTheirEvents) {
    // The view callbacks only post events and leave the work to the loop. A new window becomes an
    // OpenUrl event.
    engine.page_setup.on_new_window("https://example.com/popup");
    engine.page_setup.on_download("https://example.com/file.zip");
    engine.page_setup.on_load(true);
    engine.page_setup.on_title("Hello");
    engine.ui_setup.on_message("about:blank", "nav\nexample.com");
    // Taken before the navigation check below, which posts a BlockedHttp of its own and would
    // spoil the count of five.
    auto events = posted();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<event::OpenUrl>(events[0]).address, "https://example.com/popup");
    EXPECT_TRUE(std::holds_alternative<event::DownloadBlocked>(events[1]));
    EXPECT_TRUE(std::get<event::PageLoaded>(events[2]).finished);
    EXPECT_EQ(std::get<event::PageTitle>(events[3]).title, "Hello");
    EXPECT_EQ(std::get<event::UiMessage>(events[4]).argument, "example.com");
    EXPECT_FALSE(engine.page_setup.on_navigation("http://example.com/"));
    EXPECT_TRUE(engine.ui_setup.on_navigation("about:blank"));   // the UI page itself
    EXPECT_FALSE(engine.ui_setup.on_navigation("about:blank"));  // any later one
}

}  // namespace
}  // namespace orva::desktop::test
