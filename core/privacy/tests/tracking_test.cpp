/*
 * Pins down which addresses strip_tracking_params rewrites, which parameter names count as
 * tracking, and which sensitive-site entry a host matches. An empty result from stripping means
 * there is nothing to change, so the tables mix rewritten addresses with ones that must be left
 * alone.
 */
#include "privacy/tracking.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

TEST(Tracking, StripsTrackingParameters) {
    struct Case {
        std::string_view address;
        std::optional<std::string> cleaned;
    };
    // Empty parts alone do not cause a rewrite, as in a=1&&b=2, but they vanish once a real
    // tracking parameter does. Names are compared without percent-decoding, and a question mark
    // after the hash belongs to the fragment.
    std::vector<Case> cases = {
        {"https://e.com/p?a=1&utm_source=x&b=2#top", "https://e.com/p?a=1&b=2#top"},
        {"https://e.com/p?utm_=1", std::nullopt},
        {"https://e.com/?FBCLID=abc&x", "https://e.com/?x"},
        {"https://e.com/?fbclid2=abc", std::nullopt},
        {"https://e.com/p?gclid=1", "https://e.com/p"},
        {"https://e.com/p?gclid=1#frag?x=1", "https://e.com/p#frag?x=1"},
        {"https://e.com/p?a=1&&b=2", std::nullopt},
        {"https://e.com/p?a=1&&gclid=2", "https://e.com/p?a=1"},
        {"https://e.com/p#x?gclid=1", std::nullopt},
        {"HTTPS://E.com/?utm_medium=m", "HTTPS://E.com/"},
        {"Http://e.com/?Utm_Campaign", "Http://e.com/"},
        {"ftp://e.com/?gclid=1", std::nullopt},
        {"https://e.com/p?a=%67clid&gclid%3D=1", std::nullopt},
        {"https://e.com/p?__s=1&mc_eid=2&keep=3&_openstat", "https://e.com/p?keep=3"},
        {"https://e.com/p?", std::nullopt},
        {"https://", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_tracking_params(c.address), c.cleaned) << c.address;
}

TEST(Tracking, EligibleLengthAndCharacters) {
    std::string base = "https://e.com/?gclid=1&a=";
    // The base is 25 bytes, so 8167 more reach the limit of 8192 exactly; one further byte makes
    // the address ineligible.
    std::string longest = base + std::string(8192 - base.size(), 'x');
    EXPECT_EQ(strip_tracking_params(longest), "https://e.com/?a=" + std::string(8192 - base.size(), 'x'));
    EXPECT_EQ(strip_tracking_params(longest + "x"), std::nullopt);
    // The ninth byte in the middle of a character: not eligible.
    EXPECT_EQ(strip_tracking_params("http://\xc3\xa9.e/?gclid=1"), std::nullopt);
    // With https the two-byte character starts at index 8, on its lead byte, so the address
    // passes. With http it starts at index 7 and index 8 falls inside it.
    EXPECT_EQ(strip_tracking_params("https://\xc3\xa9.e/?gclid=1"), "https://\xc3\xa9.e/");
    EXPECT_EQ(strip_tracking_params("http://x\xa9.e/?gclid=1"), std::nullopt);
}

TEST(Tracking, EveryNameAndThePrefix) {
    for (auto name : kTrackingParams) {
        EXPECT_TRUE(is_tracking_param(std::string(name) + "=v")) << name;
        // One extra letter must break the match: listed names are compared whole, not as prefixes.
        EXPECT_FALSE(is_tracking_param(std::string(name) + "x=v")) << name;
    }
    EXPECT_TRUE(is_tracking_param("utm_x"));
    EXPECT_FALSE(is_tracking_param("utm_"));
    EXPECT_FALSE(is_tracking_param("utm"));
    // An empty part counts as removable, which is how doubled ampersands disappear.
    EXPECT_TRUE(is_tracking_param(""));
}

TEST(Tracking, SensitiveSites) {
    std::vector<std::string> sites{"bank.example", "login.bank.example"};
    // Both entries match, and the earlier one in the list wins, not the longer one. The reversed
    // list below gives the other answer.
    EXPECT_EQ(matching_sensitive_site(sites, "a.login.bank.example"), "bank.example");
    EXPECT_EQ(matching_sensitive_site(sites, "bank.example"), "bank.example");
    EXPECT_EQ(matching_sensitive_site(sites, "xbank.example"), std::nullopt);
    EXPECT_EQ(matching_sensitive_site(sites, "example"), std::nullopt);
    // The comparison is case-sensitive, so hosts and entries must come in the same case.
    EXPECT_EQ(matching_sensitive_site(sites, "BANK.example"), std::nullopt);
    std::vector<std::string> reversed{"login.bank.example", "bank.example"};
    EXPECT_EQ(matching_sensitive_site(reversed, "a.login.bank.example"), "login.bank.example");
}
