// The guard's rules on tables: one-hour grants of four kinds only, listed with their minutes
// rounded up; the reasons of refused certificates from the TLS library's flags; the sentences of
// failed loads and the page that shows them.
#include <gtest/gtest.h>

#include "engine/page_errors.hpp"
#include "engine/permission_grants.hpp"

namespace orva::desktop {
namespace {

using namespace std::chrono_literals;

// Grants on a clock that moves only when a test changes now. The clock captures this, so the
// object must stay where it was built, and now is declared first so that it has its value before
// grants is constructed.
struct ClockedGrants {
    PermissionGrants::Clock::time_point now = PermissionGrants::Clock::time_point{} + 100h;
    PermissionGrants grants{[this] { return now; }};
};

TEST(PermissionGrants, AGrantAllowsOneSiteOneKindForAnHour) {
    ClockedGrants g;
    EXPECT_FALSE(g.grants.allows("cam.example", 2));
    g.grants.grant("cam.example", 2);
    EXPECT_TRUE(g.grants.allows("cam.example", 2));
    EXPECT_FALSE(g.grants.allows("cam.example", 1));
    EXPECT_FALSE(g.grants.allows("other.example", 2));
    // Sites are matched by their exact name: a grant does not extend to a subdomain.
    EXPECT_FALSE(g.grants.allows("www.cam.example", 2));
    g.now += 3599s;
    EXPECT_TRUE(g.grants.allows("cam.example", 2));
    // The end of the hour is exclusive: at 3599 seconds the grant still holds, at 3600 it is gone,
    // from the list as well.
    g.now += 1s;
    EXPECT_FALSE(g.grants.allows("cam.example", 2));
    EXPECT_TRUE(g.grants.list().empty());
}

TEST(PermissionGrants, OnlyTheFourKindsCanBeGrantedAndNoSiteHasAny) {
    ClockedGrants g;
    // The neighbours of the accepted kinds 1, 2, 3 and 6, and one far outside: granting them is
    // silently ignored.
    for (std::uint32_t kind : {0u, 4u, 5u, 7u, 8u, 100u}) {
        g.grants.grant("a.example", kind);
        EXPECT_FALSE(g.grants.allows("a.example", kind)) << kind;
    }
    // Kind 1 is valid here, so it is the empty site alone that makes the grant fail.
    g.grants.grant("", 1);
    EXPECT_FALSE(g.grants.allows("", 1));
    EXPECT_TRUE(g.grants.list().empty());
    EXPECT_EQ(permission_label(6), "clipboard (to read what you copied)");
    EXPECT_EQ(permission_label(3), "location");
    EXPECT_EQ(permission_label(4), std::nullopt);
}

TEST(PermissionGrants, ListingRoundsMinutesUpAndSortsBySiteThenKind) {
    ClockedGrants g;
    g.grants.grant("b.example", 1);
    g.grants.grant("a.example", 6);
    g.grants.grant("a.example", 2);
    // 3539 seconds pass, which leaves the first three grants 61 seconds each, while c.example
    // below starts with its full hour.
    g.now += 3600s - 61s;
    g.grants.grant("c.example", 3);  // a second grant of the same starts its hour again
    g.grants.grant("c.example", 3);
    auto rows = g.grants.list();
    // Five grants give four rows, because the repeated one for c.example does not add a second.
    ASSERT_EQ(rows.size(), 4u);
    // The order comes from sorting, not from granting: b.example was granted first, and kind 6 of
    // a.example before its kind 2.
    EXPECT_EQ(rows[0].site, "a.example");
    EXPECT_EQ(rows[0].kind, 2u);
    EXPECT_EQ(rows[0].label, "camera");
    EXPECT_EQ(rows[0].minutes_left, 2u);  // 61 seconds
    EXPECT_EQ(rows[1].kind, 6u);
    EXPECT_EQ(rows[2].site, "b.example");
    // Exactly 3600 seconds stay 60 minutes; rounding up adds nothing to a whole minute.
    EXPECT_EQ(rows[3].minutes_left, 60u);
    g.now += 31s;
    EXPECT_EQ(g.grants.list()[0].minutes_left, 1u);  // 30 seconds
    // Of the four rows only the camera of a.example goes; its kind 6 stays, and revoking a kind
    // that was never granted changes nothing.
    g.grants.revoke("a.example", 2);
    g.grants.revoke("a.example", 3);  // nothing to revoke
    EXPECT_EQ(g.grants.list().size(), 3u);
    g.grants.clear();
    EXPECT_TRUE(g.grants.list().empty());
}

TEST(PageErrors, CertificateFlagsGiveTheReason) {
    using namespace tls_flag;
    struct Case {
        std::uint32_t flags;
        const char* reason;
    };
    // When several flags are set, one reason is chosen: a wrong identity comes before expiry, and
    // expiry before an unknown issuer. Flags without a reason of their own, and no flags at all,
    // give the general "not trusted".
    const Case cases[] = {
        {kBadIdentity, "its security certificate belongs to a different site"},
        {kBadIdentity | kExpired | kUnknownCa, "its security certificate belongs to a different site"},
        {kExpired, "its security certificate has expired"},
        {kExpired | kUnknownCa, "its security certificate has expired"},
        {kRevoked, "its security certificate was withdrawn"},
        {kUnknownCa, "its security certificate is not trusted"},
        {kNotActivated, "its security certificate is not trusted"},
        {kInsecure | kGenericError, "its security certificate is not trusted"},
        {0, "its security certificate is not trusted"},
    };
    for (const auto& c : cases) EXPECT_EQ(certificate_error_reason(c.flags), c.reason) << c.flags;
    EXPECT_EQ(certificate_error_sentence("bank.example", "its security certificate has expired"),
              "bank.example could not prove who it is: its security certificate has expired.");
}

TEST(PageErrors, FailedLoadsInWords) {
    // Neither of these has a text here: a cancelled load gives nothing to show, and a refused
    // certificate has its own sentence, built by certificate_error_sentence.
    EXPECT_EQ(load_failure_text(LoadFailure::Cancelled), std::nullopt);
    EXPECT_EQ(load_failure_text(LoadFailure::Certificate), std::nullopt);
    EXPECT_EQ(load_failure_text(LoadFailure::TimedOut), "The site took too long to answer.");
    EXPECT_EQ(load_failure_text(LoadFailure::Offline), "This computer is not connected to the internet.");
    EXPECT_EQ(load_failure_text(LoadFailure::NameNotFound), "No site with that name was found.");
    // Only a part of the general text is fixed here, so the words around it may change without
    // breaking the test.
    EXPECT_NE(load_failure_text(LoadFailure::Other)->find("encrypted DNS may be blocked"), std::string::npos);
}

TEST(PageErrors, TheErrorPageShowsTheSentenceAsText) {
    auto page = error_page_html("Stopped", "<script>alert(1)</script> & \"x\"");
    // Searches the whole page, so the template may not contain a plain script tag of its own
    // either.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Each special character is escaped once: the ampersands of the entities made from the angle
    // brackets are not escaped again into "&amp;lt;".
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;"), std::string::npos);
    // The page also carries a content policy that by default lets it load nothing, a second
    // barrier besides the escaping.
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace orva::desktop
