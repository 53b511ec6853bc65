// The request filter's judgement on tables: trackers against the right page host, the local
// network only for the typed page from its own document on, sensitive sites per document, and
// tracking parameters cleaned only from documents fetched with GET.
#include <gtest/gtest.h>

#include "engine/request_rules.hpp"

namespace orva::desktop {
namespace {

using Action = RequestVerdict::Action;

FilterSettings settings() {
    FilterSettings s;
    s.lists.tracker_domains = {"t.example", "ads.example"};
    return s;
}

TEST(RequestRules, KindsComeFromTheFetchDestination) {
    EXPECT_EQ(request_kind_of("document"), RequestKind::MainDocument);
    EXPECT_EQ(request_kind_of("iframe"), RequestKind::FrameDocument);
    EXPECT_EQ(request_kind_of("frame"), RequestKind::FrameDocument);
    for (auto other : {"", "image", "script", "empty", "Document"})
        EXPECT_EQ(request_kind_of(other), RequestKind::Other) << other;
}

TEST(RequestRules, TrackersAreJudgedAgainstThePageAndTheMainDocumentAgainstItself) {
    auto s = settings();
    struct Case {
        const char* url;
        const char* page_host;
        RequestKind kind;
        Action action;
    };
    const Case cases[] = {
        {"https://t.example/p.gif", "news.example", RequestKind::Other, Action::Refuse},
        {"https://cdn.t.example./p.gif", "news.example", RequestKind::Other, Action::Refuse},
        {"wss://t.example/live", "news.example", RequestKind::Other, Action::Refuse},
        {"https://t.example/p.gif", "www.t.example", RequestKind::Other, Action::Go},
        {"https://t.example/p.gif", "", RequestKind::Other, Action::Refuse},
        // A frame is judged by the page it sits in, the page's own document by itself: a page
        // that opens a tracker's address itself is that site.
        {"https://t.example/frame", "news.example", RequestKind::FrameDocument, Action::Refuse},
        {"https://t.example/", "news.example", RequestKind::MainDocument, Action::Go},
        {"data:text/plain,x", "news.example", RequestKind::Other, Action::Go},
        {"blob:https://t.example/1", "news.example", RequestKind::Other, Action::Go},
    };
    for (const auto& c : cases) {
        auto verdict = judge_request(s, {c.page_host, false}, {c.url, "GET", c.kind}, 0);
        EXPECT_EQ(verdict.action, c.action) << c.url << " on " << c.page_host;
        EXPECT_EQ(verdict.tracker, c.action == Action::Refuse) << c.url;
    }
    s.trackers_on = false;
    EXPECT_EQ(judge_request(s, {"news.example"}, {"https://t.example/p.gif", "GET", RequestKind::Other}, 0).action,
              Action::Go);
}

TEST(RequestRules, TrackingParametersLeaveDocumentsFetchedWithGetOnly) {
    auto s = settings();
    FilteredPage page{"news.example"};
    auto main = judge_request(s, page,
                              {"https://news.example/a?utm_source=x&id=3#top", "GET", RequestKind::MainDocument}, 0);
    EXPECT_EQ(main.action, Action::Clean);
    EXPECT_EQ(main.cleaned, "https://news.example/a?id=3#top");
    auto frame = judge_request(s, page, {"https://video.example/e?gclid=1", "GET", RequestKind::FrameDocument}, 0);
    EXPECT_EQ(frame.action, Action::Clean);
    EXPECT_EQ(frame.cleaned, "https://video.example/e");
    // A form's body would be lost, and a script's request is not an address the owner sees.
    EXPECT_EQ(
        judge_request(s, page, {"https://news.example/a?utm_source=x", "POST", RequestKind::MainDocument}, 0).action,
        Action::Go);
    EXPECT_EQ(judge_request(s, page, {"https://news.example/a?utm_source=x", "GET", RequestKind::Other}, 0).action,
              Action::Go);
    // A cleaned frame address that is a tracker's is still refused.
    EXPECT_EQ(judge_request(s, page, {"https://t.example/f?fbclid=1", "GET", RequestKind::FrameDocument}, 0).action,
              Action::Refuse);
}

TEST(RequestRules, OnlyTheTypedPageReachesTheLocalNetworkFromItsOwnDocumentOn) {
    auto s = settings();
    FilteredPage public_page{"news.example", false};
    // A public page reaches nothing local, not even while the owner's typed address is on its way.
    s.typed_local_host = "192.168.1.1";
    for (auto url : {"http://127.0.0.1:8080/x", "ws://localhost/s", "http://192.168.1.1/", "http://[::1]/"})
        EXPECT_EQ(judge_request(s, public_page, {url, "GET", RequestKind::Other}, 0).action, Action::Refuse) << url;
    EXPECT_EQ(judge_request(s, public_page, {"http://192.168.1.1/", "GET", RequestKind::FrameDocument}, 0).action,
              Action::Refuse);
    // The typed address's own document goes; another local host's does not.
    EXPECT_EQ(judge_request(s, public_page, {"http://192.168.1.1/", "GET", RequestKind::MainDocument}, 0).action,
              Action::Go);
    EXPECT_EQ(judge_request(s, public_page, {"http://192.168.1.2/", "GET", RequestKind::MainDocument}, 0).action,
              Action::Refuse);

    // Its commit gives the page the rights and takes up the typed host.
    bool typed_used = false;
    auto local = page_after_commit(s, public_page, "http://192.168.1.1/index.html", typed_used);
    EXPECT_TRUE(typed_used);
    EXPECT_TRUE(local.local_rights);
    s.typed_local_host.clear();
    EXPECT_EQ(judge_request(s, local, {"http://192.168.1.1/cgi", "GET", RequestKind::Other}, 0).action, Action::Go);
    EXPECT_EQ(judge_request(s, local, {"http://192.168.1.1/", "GET", RequestKind::MainDocument}, 0).action, Action::Go);

    // A reload keeps them; a page it leads to on another host, or any other page, has none.
    EXPECT_TRUE(page_after_commit(s, local, "http://192.168.1.1/again", typed_used).local_rights);
    EXPECT_FALSE(typed_used);
    EXPECT_FALSE(page_after_commit(s, local, "http://192.168.1.7/", typed_used).local_rights);
    EXPECT_FALSE(page_after_commit(s, local, "about:blank", typed_used).local_rights);
    EXPECT_FALSE(page_after_commit(s, local, "https://news.example/", typed_used).local_rights);
    EXPECT_EQ(judge_request(s, local, {"http://192.168.1.7/", "GET", RequestKind::MainDocument}, 0).action,
              Action::Refuse);
    // A typed host that is not local gives no rights.
    s.typed_local_host = "news.example";
    EXPECT_FALSE(page_after_commit(s, {}, "https://news.example/", typed_used).local_rights);
}

TEST(RequestRules, SensitiveSitesHoldBackDocumentsUntilConfirmed) {
    auto s = settings();
    s.sensitive = {{"bank.example", 0}, {"mail.example", 5'000'000}};
    FilteredPage page{"news.example"};
    auto main = judge_request(s, page, {"https://www.bank.example/", "GET", RequestKind::MainDocument}, 1);
    EXPECT_EQ(main.action, Action::Refuse);
    EXPECT_TRUE(main.sensitive);
    EXPECT_FALSE(main.tracker);
    EXPECT_TRUE(judge_request(s, page, {"https://bank.example/f", "GET", RequestKind::FrameDocument}, 1).sensitive);
    // Its pictures and scripts are not documents; a host that only ends with the letters is another.
    EXPECT_EQ(judge_request(s, page, {"https://bank.example/logo.png", "GET", RequestKind::Other}, 1).action,
              Action::Go);
    EXPECT_EQ(judge_request(s, page, {"https://xbank.example/", "GET", RequestKind::MainDocument}, 1).action,
              Action::Go);
    // A confirmation holds until its end.
    EXPECT_EQ(judge_request(s, page, {"https://mail.example/", "GET", RequestKind::MainDocument}, 4'999'999).action,
              Action::Go);
    EXPECT_EQ(judge_request(s, page, {"https://mail.example/", "GET", RequestKind::MainDocument}, 5'000'000).action,
              Action::Refuse);
    EXPECT_EQ(unconfirmed_sensitive_site(s.sensitive, "a.b.bank.example", 0), "bank.example");
}

}  // namespace
}  // namespace orva::desktop
