#include "privacy/local_guard.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

namespace {

IpAddress ip(std::string_view text) { return parse_ip_address(text).value(); }

}  // namespace

TEST(LocalGuard, LocalHosts) {
    for (std::string_view host : {"LOCALHOST.", "localhost", "dev.localhost", "A.B.LocalHost..", "[::1]", "127.0.0.1",
                                  "10.1.2.3", "0.0.0.0", "::ffff:192.168.1.1", "fe80::1", "[fe80::1]", "169.254.0.1",
                                  "::", "::1", "[::ffff:127.0.0.1]", ".localhost"}) {
        EXPECT_TRUE(is_local_host(host)) << host;
    }
    for (std::string_view host : {"localhost.com", "mylocalhost", "203.0.114.1", "2001:db9::1", "", "router.lan",
                                  "printer.local", "198.18.0.1", "8.8.8.8"}) {
        EXPECT_FALSE(is_local_host(host)) << host;
    }
}

TEST(LocalGuard, PublicAddresses) {
    struct Case {
        std::string_view address;
        bool is_public;
    };
    std::vector<Case> cases = {
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"192.0.0.8", false},
        {"192.0.1.8", true},
        {"192.0.2.1", false},
        {"203.0.113.1", false},
        {"203.0.114.1", true},
        {"198.18.0.1", true},
        {"198.51.100.7", false},
        {"172.15.255.255", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"255.255.255.255", false},
        {"223.255.255.255", true},
        {"169.254.1.1", false},
        {"1.1.1.1", true},
        {"2001:db8::1", false},
        {"2002::1", false},
        {"2001:db9::1", true},
        {"::ffff:203.0.114.1", true},
        {"::203.0.114.1", true},
        {"::ffff:10.0.0.1", false},
        {"::1", false},
        {"::", false},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe80::1", false},
        {"feff::1", false},
        {"fe7f::1", true},
        {"ff02::1", false},
        {"64:ff9b::1.2.3.4", false},
        {"64:ff9c::1", true},
        {"2606:4700::1111", true},
        {"0:0:0:0:1:ffff:a00:1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public) << c.address;
}

TEST(LocalGuard, AddressesForLocalTargets) {
    EXPECT_EQ(local_addresses_for("::1"), std::vector<IpAddress>{ip("::1")});
    EXPECT_EQ(local_addresses_for("10.0.0.2"), std::vector<IpAddress>{ip("10.0.0.2")});
    std::vector<IpAddress> loopbacks{ip("127.0.0.1"), ip("::1")};
    EXPECT_EQ(local_addresses_for("localhost"), loopbacks);
    EXPECT_EQ(local_addresses_for("app.localhost"), loopbacks);
}

TEST(LocalGuard, KeepsPublicAddressesInOrder) {
    std::vector<IpAddress> addresses{ip("10.0.0.5"), ip("198.18.0.2"), ip("::1"), ip("2001:db9::1"), ip("198.18.0.1")};
    keep_public_addresses(addresses);
    EXPECT_EQ(addresses, (std::vector<IpAddress>{ip("198.18.0.2"), ip("2001:db9::1"), ip("198.18.0.1")}));
}

TEST(LocalGuard, TypedLocalAddressOpensOnce) {
    auto rule = new_local_network_rule();
    EXPECT_FALSE(rule.local_targets_allowed->load());
    // A public page's script navigates to the router: refused.
    EXPECT_FALSE(local_navigation_allowed(rule, "192.168.1.1"));
    EXPECT_TRUE(local_navigation_allowed(rule, "example.com"));
    // The owner types it: that navigation is allowed, and is allowed again until it is noted.
    remember_typed_local_host(rule, "https://192.168.1.1/setup");
    EXPECT_TRUE(local_navigation_allowed(rule, "192.168.1.1"));
    EXPECT_FALSE(local_navigation_allowed(rule, "192.168.1.2"));
    note_top_level_navigation(rule, "192.168.1.1");
    EXPECT_TRUE(rule.local_targets_allowed->load());
    EXPECT_FALSE(rule.typed_local_host->host.has_value());
    // While the local page is shown, its navigations to other local hosts pass.
    EXPECT_TRUE(local_navigation_allowed(rule, "192.168.1.2"));
    // Leaving it for a public site closes the door again.
    note_top_level_navigation(rule, "example.com");
    EXPECT_FALSE(rule.local_targets_allowed->load());
    EXPECT_FALSE(local_navigation_allowed(rule, "192.168.1.1"));
}

TEST(LocalGuard, TypingAPublicAddressForgetsTheTypedHost) {
    auto rule = new_local_network_rule();
    remember_typed_local_host(rule, "http://localhost:8080/");
    EXPECT_EQ(rule.typed_local_host->host, "localhost");
    remember_typed_local_host(rule, "https://example.com/");
    EXPECT_FALSE(rule.typed_local_host->host.has_value());
    remember_typed_local_host(rule, "https://[::1]:3000/");
    EXPECT_EQ(rule.typed_local_host->host, "::1");
    // Byte-for-byte comparison with the typed host.
    EXPECT_FALSE(local_navigation_allowed(rule, "[::1]"));
    EXPECT_TRUE(local_navigation_allowed(rule, "::1"));
    // The reset after a session passes the empty host.
    note_top_level_navigation(rule, "");
    EXPECT_FALSE(rule.local_targets_allowed->load());
    EXPECT_FALSE(rule.typed_local_host->host.has_value());
}

TEST(LocalGuard, EmbeddedIpv4FormsAreJudgedAsTheirIpv4Address) {
    // The edges of every non-public IPv4 range and their public neighbours; the IPv4-mapped
    // (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms must be judged the same way.
    struct Case {
        std::string_view v4;
        bool is_public;
    };
    std::vector<Case> cases = {
        {"0.0.0.0", false},       {"0.255.255.255", false},   {"1.0.0.0", true},       {"9.255.255.255", true},
        {"10.0.0.0", false},      {"10.255.255.255", false},  {"11.0.0.0", true},      {"100.63.255.255", true},
        {"100.64.0.0", false},    {"126.255.255.255", true},  {"127.0.0.0", false},    {"127.255.255.255", false},
        {"128.0.0.0", true},      {"169.253.255.255", true},  {"169.254.0.0", false},  {"169.254.255.255", false},
        {"169.255.0.0", true},    {"172.16.0.0", false},      {"192.0.0.0", false},    {"192.0.0.255", false},
        {"192.0.2.0", false},     {"192.0.2.255", false},     {"192.0.3.0", true},     {"192.167.255.255", true},
        {"192.168.0.0", false},   {"192.168.255.255", false}, {"192.169.0.0", true},   {"198.17.255.255", true},
        {"198.19.255.255", true}, {"198.51.99.255", true},    {"198.51.100.0", false}, {"198.51.100.255", false},
        {"198.51.101.0", true},   {"203.0.112.255", true},    {"203.0.113.0", false},  {"203.0.113.255", false},
        {"224.0.0.0", false},     {"240.0.0.0", false},       {"250.1.2.3", false},
    };
    for (const auto& c : cases) {
        std::string v4(c.v4);
        EXPECT_EQ(is_public_ip(ip(v4)), c.is_public) << v4;
        EXPECT_EQ(is_public_ip(ip("::ffff:" + v4)), c.is_public) << "::ffff:" << v4;
        EXPECT_EQ(is_public_ip(ip("::" + v4)), c.is_public) << "::" << v4;
        EXPECT_EQ(is_local_host("[::ffff:" + v4 + "]"), !c.is_public) << v4;
    }
    // Only the first 80 bits zero and then 0000 or ffff embed an address; other neighbours
    // of those forms are plain IPv6 addresses.
    EXPECT_TRUE(is_public_ip(ip("::fffe:10.0.0.1")));
    EXPECT_TRUE(is_public_ip(ip("::1:ffff:10.0.0.1")));
    EXPECT_FALSE(is_public_ip(ip("64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_TRUE(is_public_ip(ip("64:ff9a:ffff::1")));
    EXPECT_FALSE(is_public_ip(ip("2002:ffff::1")));
    EXPECT_TRUE(is_public_ip(ip("2003::1")));
    EXPECT_TRUE(is_public_ip(ip("2001:db7:ffff::1")));
    EXPECT_FALSE(is_public_ip(ip("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_TRUE(is_public_ip(ip("fbff:ffff::1")));
    EXPECT_FALSE(is_public_ip(ip("feff:ffff::1")));
}

TEST(LocalGuard, RightsBelongToTheTypedPageFromItsCommit) {
    auto rule = new_local_network_rule();
    auto& allowed = *rule.local_targets_allowed;
    auto& typed = *rule.typed_local_host;
    remember_typed_local_host(rule, "http://192.168.1.1/");
    // Before the typed page commits, the proxy lets through the typed host alone, and the page
    // still shown has no rights.
    EXPECT_FALSE(allowed.load());
    EXPECT_TRUE(local_target_allowed(allowed, typed, "192.168.1.1"));
    EXPECT_FALSE(local_target_allowed(allowed, typed, "127.0.0.1"));
    EXPECT_FALSE(local_target_allowed(allowed, typed, "192.168.1.10"));
    // A page of another local host committing first does not take the rights.
    note_committed_page(rule, "192.168.1.2");
    EXPECT_FALSE(allowed.load());
    note_committed_page(rule, "192.168.1.1");
    EXPECT_TRUE(allowed.load());
    EXPECT_TRUE(local_target_allowed(allowed, typed, "127.0.0.1"));
    // The typed host was taken up; a reload keeps the rights, another page ends them for good.
    note_committed_page(rule, "192.168.1.1");
    EXPECT_TRUE(allowed.load());
    note_committed_page(rule, "public.example");
    EXPECT_FALSE(allowed.load());
    note_committed_page(rule, "192.168.1.1");
    EXPECT_FALSE(allowed.load());
    EXPECT_FALSE(local_target_allowed(allowed, typed, "192.168.1.1"));
    // A public typed address gives nothing.
    remember_typed_local_host(rule, "https://public.example/");
    note_committed_page(rule, "public.example");
    EXPECT_FALSE(allowed.load());
}

TEST(LocalGuard, APlainRequestToALocalHostCarriesTheGrantWhileOneIsSet) {
    TypedLocalHost typed;
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrva-Local-Grant: abc\r\n\r\nbody";
    EXPECT_TRUE(take_local_grant(typed, head));  // no token set: nothing to check
    EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nbody");
    typed.grant_token = "s3cret";
    struct Case {
        std::string head;
        bool allowed;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\norva-local-grant:  s3cret \r\n\r\n", true},
        {"GET / HTTP/1.1\r\nOrva-Local-Grant: s3cret\r\nHost: a\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: a\r\nOrva-Local-Grant: s3cre\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: a\r\nOrva-Local-Grant: wrong!\r\n\r\n", false},
        // A later copy of the header decides, and the body is not read for it.
        {"GET / HTTP/1.1\r\nOrva-Local-Grant: s3cret\r\nOrva-Local-Grant: other!\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\n\r\nOrva-Local-Grant: s3cret\r\n", false},
    };
    for (auto c : cases) {
        EXPECT_EQ(take_local_grant(typed, c.head), c.allowed) << c.head;
        EXPECT_EQ(c.head.substr(0, c.head.find("\r\n\r\n")).find("rant:"), std::string::npos) << c.head;
    }
}
