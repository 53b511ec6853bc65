/*
 * Fixes which authorities count as loopback, which URLs count as safe, and what typed text turns
 * into. Text that passes as an address becomes an https URL, or http when its host is loopback;
 * the rest becomes a search.
 */
#include "app/addresses.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

TEST(Loopback, UserInformationIsNeverLoopback) {
    EXPECT_TRUE(is_loopback_authority("127.0.0.1:80/"));
    EXPECT_TRUE(is_loopback_authority("[::1]:8080"));
    EXPECT_TRUE(is_loopback_authority("localhost"));
    EXPECT_FALSE(is_loopback_authority("LOCALHOST"));
    EXPECT_FALSE(is_loopback_authority("127.0.0.1:80@evil.com/"));
    EXPECT_FALSE(is_loopback_authority("localhost@evil.com"));
    EXPECT_FALSE(is_loopback_authority("127.0.0.1.evil.com"));
    EXPECT_FALSE(is_safe_url("http://127.0.0.1:80@evil.com/"));
    // Everything before the @ is user information and the host is evil.com, so the address gets
    // https like other remote hosts.
    EXPECT_EQ(address_to_url("http://127.0.0.1:80@evil.com/"), "https://127.0.0.1:80@evil.com/");
}

TEST(IsSafeUrl, Table) {
    for (auto yes : {"HTTPS://A.BC", "about:blank", "blob:https://x", "http://localhost:3000/", "http://[::1]/",
                     "http://127.0.0.1:8080/x", "HTTP://LOCALHOST/"})
        EXPECT_TRUE(is_safe_url(yes)) << yes;
    for (auto no : {"about:blank#top", "http://192.168.1.1/", "data:text/html,x", "file:///C:/", "example.com",
                    "about:config", "blob:http://x", "javascript:alert(1)", "http://localhost.evil.com/", ""})
        EXPECT_FALSE(is_safe_url(no)) << no;
}

TEST(AddressToUrl, Table) {
    // Port 99999 exceeds 65535, so "a.bc:99999" is searched for with its colon escaped. The
    // ideographic space U+3000 is trimmed like a tab, which leaves an empty search.
    std::string s(kSearchAddress);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a.bc  ", "https://a.bc"},
        {"localhost:8080", "http://localhost:8080"},
        {"HTTP://a.bc/X", "https://a.bc/X"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"https://x.y/a b", "https://x.y/a b"},
        {"a.bc:99999", s + "a.bc%3A99999"},
        {"my notes", s + "my+notes"},
        {"abc", s + "abc"},
        {"a..bc", s + "a..bc"},
        {"a_b.cd", s + "a_b.cd"},
        {"a.bc/x:y", s + "a.bc%2Fx%3Ay"},
        {"a.bc:+80", "https://a.bc:+80"},
        {"192.168.1.1", "https://192.168.1.1"},
        {"127.0.0.1/x", "http://127.0.0.1/x"},
        {"LOCALHOST", s + "LOCALHOST"},
        {"", s},
        {" \t\xe3\x80\x80 ", s},
        {"a b&c", s + "a+b%26c"},
        {"\xc3\xa9", s + "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(address_to_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orva::desktop
