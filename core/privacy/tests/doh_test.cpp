// ctest-labels: threads
#include "privacy/doh.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "privacy/dns.hpp"
#include "privacy/proxy.hpp"
#include "support/net.hpp"

using namespace orva::core;
using namespace std::chrono_literals;
using orva::test::FakeResolver;
using orva::test::TestCa;

namespace {

// The static is built on the first call and then shared, so resolver certificates and client roots
// in different tests come from the same authority.
const TestCa& test_ca() {
    static TestCa ca = TestCa::make();
    return ca;
}

// Address records pair an address with its TTL in seconds: a.example. has 300 and 900,
// alias.example. has 30. The two failures sit at different layers: bad.example. gets a DNS reply
// with an error code, broken.example. an HTTP 500.
const char* kNames = R"({"names": {
    "a.example.": {"A": [["198.18.0.10", 300], ["198.18.0.11", 900]], "AAAA": [["2001:db9::10", 300]]},
    "six.example.": {"AAAA": [["2001:db9::6", 120]]},
    "gone.example.": {"rcode": "NXDOMAIN"},
    "bad.example.": {"rcode": "SERVFAIL"},
    "broken.example.": {"status": 500},
    "alias.example.": {"CNAME": "edge.cdn.example.", "A": [["198.18.0.20", 30]]}
}})";

/// A proxy state with a clock the test moves.
struct Resolution {
    // The parameter hides the member of the same name and has been moved from by the time the body
    // runs, so the body must read this->endpoints.
    explicit Resolution(std::vector<std::string> endpoints)
        : endpoints(std::move(endpoints)), client("orva-dns/1.0", 8000ms, test_ca().ca_pem) {
        ProxyOptions options;
        auto offset = this->offset;
        // The lambda holds its own shared pointer to the offset, so the clock doesn't depend on
        // where this object lives. Time stands still between calls of advance: after advance(299s)
        // the clock reads one hour plus 299 s exactly, which lets tests compare expiries with
        // equality.
        options.clock = [offset] { return ProxyClock::time_point() + std::chrono::hours(1) + offset->load() * 1ms; };
        proxy = start_doh_proxy({this->endpoints, test_ca().ca_pem}, {}, new_local_network_rule(), options).value();
    }
    // Calls the resolver code directly on the proxy's state, so no test has to open a connection
    // through the proxy.
    std::vector<IpAddress> resolve(std::string_view host) { return resolve_host(proxy, client, endpoints, host); }
    void advance(std::chrono::milliseconds by) { offset->fetch_add(by.count()); }
    // Counts what is stored, expired or not, under the mutex that guards the entries.
    std::size_t cached() {
        std::lock_guard lock(proxy.dns_cache->mutex);
        return proxy.dns_cache->entries.size();
    }

    std::shared_ptr<std::atomic<long long>> offset = std::make_shared<std::atomic<long long>>(0);
    std::vector<std::string> endpoints;
    DohClient client;
    DohProxy proxy;
};

// Keeps the order of the input, so comparing the result also checks the order of the addresses.
std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) out.push_back(ip_address_text(address));
    return out;
}

std::string unused_endpoint() {
    // A port that was just free: nothing listens there.
    orva::test::LoopbackServer server([](int fd) { close(fd); });
    // The port is read while the server still exists; the server goes away on return, which is
    // what leaves the port without a listener.
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/dns-query";
}

}  // namespace

// The fake resolver logs the name, the record type, two media types and the agent string as one
// line, so a single comparison covers the whole request. The query is built without a final dot
// and logged with one.
TEST(DohClient, PostsDnsMessagesWithTheRightHeaders) {
    FakeResolver resolver(test_ca(), kNames);
    DohClient client("orva-dns/1.0", 8000ms, test_ca().ca_pem);
    auto query = build_dns_query("a.example", kDnsTypeA).value();
    auto reply = client.post_dns_message(resolver.endpoint(), query).value();
    EXPECT_EQ(reply.status, 200);
    auto answer = parse_dns_answer(reply.body, "a.example", kDnsTypeA).value();
    EXPECT_EQ(texts(answer.addresses), (std::vector<std::string>{"198.18.0.10", "198.18.0.11"}));
    EXPECT_EQ(resolver.requests(),
              std::vector<std::string>{"a.example. A application/dns-message application/dns-message orva-dns/1.0"});
}

TEST(DohClient, TrustsOnlyTheGivenRoots) {
    FakeResolver resolver(test_ca(), kNames);
    auto query = build_dns_query("a.example", kDnsTypeA).value();
    DohClient public_roots("orva-dns/1.0", 8000ms, std::string(built_in_doh_resolvers().trust_pem));
    EXPECT_EQ(public_roots.post_dns_message(resolver.endpoint(), query).error(), CoreError::io());
    // A second authority made in the same way differs in its keys alone, so this failure shows
    // that the issuer is checked.
    TestCa other = TestCa::make();
    DohClient other_roots("orva-dns/1.0", 8000ms, other.ca_pem);
    EXPECT_EQ(other_roots.post_dns_message(resolver.endpoint(), query).error(), CoreError::io());
    // An empty log shows that the connection failed before any DNS message was handed over.
    EXPECT_TRUE(resolver.requests().empty());
}

TEST(DohClient, HttpsOnly) {
    DohClient client("orva-dns/1.0", 8000ms, test_ca().ca_pem);
    // This server would answer 200 to anyone who connects, so zero accepted connections proves
    // that the scheme was refused before a socket was opened.
    orva::test::LoopbackServer plain([](int fd) {
        orva::test::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        close(fd);
    });
    auto query = build_dns_query("a.example", kDnsTypeA).value();
    EXPECT_FALSE(client.post_dns_message("http://127.0.0.1:" + std::to_string(plain.port()) + "/dns-query", query));
    EXPECT_EQ(plain.accepted(), 0);
}

TEST(DohClient, IgnoresTheProxyOfTheEnvironment) {
    FakeResolver resolver(test_ca(), kNames);
    orva::test::LoopbackServer trap([](int fd) { close(fd); });
    std::string trap_address = "http://127.0.0.1:" + std::to_string(trap.port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        setenv(name, trap_address.c_str(), 1);
    }
    // Made after the variables are set, so they are visible both when the client is built and when
    // it sends.
    DohClient client("orva-dns/1.0", 8000ms, test_ca().ca_pem);
    auto reply = client.post_dns_message(resolver.endpoint(), build_dns_query("a.example", kDnsTypeA).value());
    // Must come before the ASSERT below: a failed ASSERT leaves the test at once, and the
    // variables would then stay set for later tests in this process.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(trap.accepted(), 0);
}

TEST(DohClient, OneTimeLimitPerRequest) {
    // A resolver that accepts and never answers.
    std::atomic<bool> done{false};
    orva::test::LoopbackServer silent([&](int fd) {
        while (!done) std::this_thread::sleep_for(10ms);
        close(fd);
    });
    // The server accepts the connection but takes no part in the TLS handshake, so the 300 ms have
    // to cover that phase too. The 5 s bound leaves room for a slow machine and is still below the
    // 8 s limit used by the other tests.
    DohClient client("orva-dns/1.0", 300ms, test_ca().ca_pem);
    auto started = std::chrono::steady_clock::now();
    auto reply = client.post_dns_message("https://127.0.0.1:" + std::to_string(silent.port()) + "/dns-query",
                                         build_dns_query("a.example", kDnsTypeA).value());
    EXPECT_FALSE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Lets the handler leave its loop; without it the handler would sleep forever and keep the
    // connection open.
    done = true;
}

TEST(DohResolution, AFirstThenTheCache) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    EXPECT_EQ(texts(r.resolve("a.example")), (std::vector<std::string>{"198.18.0.10", "198.18.0.11"}));
    EXPECT_EQ(resolver.requests().size(), 1u);  // no AAAA query once A gave addresses
    EXPECT_EQ(r.proxy.lookups->load(), 1u);
    // The entry expires after min(300, 900) = 300 s, so at 299 s it still answers. Neither count
    // moves, which shows that a cache hit isn't counted as a lookup.
    r.advance(299s);
    EXPECT_EQ(texts(r.resolve("a.example")), (std::vector<std::string>{"198.18.0.10", "198.18.0.11"}));
    EXPECT_EQ(resolver.requests().size(), 1u);
    EXPECT_EQ(r.proxy.lookups->load(), 1u);
    r.advance(2s);  // the smallest TTL (300 s) has passed
    r.resolve("a.example");
    EXPECT_EQ(resolver.requests().size(), 2u);
    EXPECT_EQ(r.proxy.lookups->load(), 2u);
}

TEST(DohResolution, OnlyAaaaRecords) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    // The A query succeeds without giving an address, and that is what leads to the AAAA query.
    EXPECT_EQ(texts(r.resolve("six.example")), std::vector<std::string>{"2001:db9::6"});
    auto requests = resolver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("six.example. A "));
    EXPECT_TRUE(requests[1].starts_with("six.example. AAAA "));
    std::lock_guard lock(r.proxy.dns_cache->mutex);
    auto& entry = r.proxy.dns_cache->entries.at("six.example");
    // The cache key is the host as it was asked, without a final dot. The clock hasn't moved since
    // the answer, so the difference is the record's TTL of 120 s to the tick.
    EXPECT_EQ(entry.expiry - r.proxy.options->clock(), std::chrono::seconds(120));
}

// Follows two separate spans after a name error: the name is remembered for 30 s, while its empty
// answer stays cached for 60 s.
TEST(DohResolution, NameErrorIsCachedAndRemembered) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    EXPECT_TRUE(r.resolve("gone.example").empty());
    EXPECT_EQ(r.proxy.lookups->load(), 1u);
    // A name error is a valid answer: it counts as a lookup and not as a failure.
    EXPECT_EQ(r.proxy.failures->load(), 0u);
    EXPECT_EQ(resolver.requests().size(), 2u);  // A, then AAAA
    EXPECT_TRUE(resolved_recently(r.proxy, "gone.example"));
    // The remembered name is compared with its case, so callers must pass the spelling they
    // resolved.
    EXPECT_FALSE(resolved_recently(r.proxy, "GONE.example"));
    r.advance(29'999ms);
    EXPECT_TRUE(resolved_recently(r.proxy, "gone.example"));
    EXPECT_TRUE(r.resolve("gone.example").empty());  // from the cache
    EXPECT_EQ(r.proxy.lookups->load(), 1u);
    EXPECT_EQ(resolver.requests().size(), 2u);
    // Now exactly 30 000 ms have passed and the mark is gone, so the limit itself is already
    // outside. The cache hit 1 ms earlier didn't renew it.
    r.advance(1ms);
    EXPECT_FALSE(resolved_recently(r.proxy, "gone.example"));
    r.advance(30s);  // 60 s after the answer: asked again
    r.resolve("gone.example");
    EXPECT_EQ(resolver.requests().size(), 4u);
    EXPECT_TRUE(resolved_recently(r.proxy, "gone.example"));
}

// There is room for one remembered name, and the latest missing name takes it.
TEST(DohResolution, AnotherMissingNameReplacesTheFirst) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    r.resolve("gone.example");
    r.resolve("nothing.example");
    EXPECT_FALSE(resolved_recently(r.proxy, "gone.example"));
    EXPECT_TRUE(resolved_recently(r.proxy, "nothing.example"));
}

TEST(DohResolution, EndpointsInOrder) {
    FakeResolver first(test_ca(), R"({"status": 500})");
    FakeResolver second(test_ca(), kNames);
    Resolution r({first.endpoint(), second.endpoint()});
    // An HTTP 500 moves the same A query on to the second endpoint; once that gives addresses no
    // AAAA query follows, hence one request at each.
    EXPECT_EQ(texts(r.resolve("a.example")), (std::vector<std::string>{"198.18.0.10", "198.18.0.11"}));
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);

    // A refused connection moves the query on just as an error status does.
    Resolution unreachable({unused_endpoint(), second.endpoint()});
    EXPECT_EQ(unreachable.resolve("six.example").size(), 1u);
}

TEST(DohResolution, NameErrorFromTheFirstEndpointEndsTheType) {
    FakeResolver first(test_ca(), R"({"names": {}})");
    FakeResolver second(test_ca(), kNames);
    Resolution r({first.endpoint(), second.endpoint()});
    // The second endpoint does know a.example, but a name error counts as final for its record
    // type, unlike a failure. The first endpoint is therefore asked twice, for A and for AAAA.
    EXPECT_TRUE(r.resolve("a.example").empty());
    EXPECT_EQ(first.requests().size(), 2u);
    EXPECT_TRUE(second.requests().empty());
}

TEST(DohResolution, FailuresAreCountedAndNotCached) {
    FakeResolver first(test_ca(), kNames);
    Resolution r({first.endpoint(), unused_endpoint()});
    for (std::string_view host : {"broken.example", "bad.example"}) {
        first.clear_log();
        EXPECT_TRUE(r.resolve(host).empty());
        EXPECT_EQ(first.requests().size(), 2u);  // A and AAAA, each tried on both endpoints
    }
    // Failures are counted per host and not per request: four requests reached the first endpoint,
    // yet the count is 2.
    EXPECT_EQ(r.proxy.failures->load(), 2u);
    EXPECT_EQ(r.proxy.lookups->load(), 0u);
    EXPECT_EQ(r.cached(), 0u);
    EXPECT_FALSE(resolved_recently(r.proxy, "broken.example"));
}

TEST(DohResolution, CnameChainsAndShortTtls) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    EXPECT_EQ(texts(r.resolve("alias.example")), std::vector<std::string>{"198.18.0.20"});
    std::lock_guard lock(r.proxy.dns_cache->mutex);
    // The record's TTL is 30 s but the entry lives 60 s, so short TTLs are raised to a floor. The
    // entry is filed under the name asked for, not under the CNAME's target.
    EXPECT_EQ(r.proxy.dns_cache->entries.at("alias.example").expiry - r.proxy.options->clock(), 60s);
}

TEST(DohResolution, BoundedCacheAndClearing) {
    FakeResolver resolver(test_ca(), kNames);
    Resolution r({resolver.endpoint()});
    {
        // The inner block releases the lock before resolve and cached run; cached locks this same
        // mutex, which a thread can't take twice.
        std::lock_guard lock(r.proxy.dns_cache->mutex);
        for (int i = 0; i < 2048; ++i) {
            r.proxy.dns_cache->entries["n" + std::to_string(i) + ".example"] = {{}, r.proxy.options->clock() + 1h};
        }
    }
    r.resolve("a.example");
    // The filler entries are valid for another hour, so none could go for its age. Storing one
    // more name in the full cache empties it first: 2048 entries become 1, not 2048.
    EXPECT_EQ(r.cached(), 1u);
    r.resolve("gone.example");
    EXPECT_EQ(r.cached(), 2u);
    // Clears the cached answers and the remembered missing name together, so the next resolve has
    // to ask the network again.
    clear_proxy_caches(r.proxy);
    EXPECT_EQ(r.cached(), 0u);
    EXPECT_FALSE(resolved_recently(r.proxy, "gone.example"));
    resolver.clear_log();
    r.resolve("a.example");
    EXPECT_EQ(resolver.requests().size(), 1u);
}

TEST(DohResolution, BuiltInResolvers) {
    auto resolvers = built_in_doh_resolvers();
    ASSERT_EQ(resolvers.endpoints.size(), 2u);
    for (const auto& endpoint : resolvers.endpoints) {
        EXPECT_TRUE(endpoint.starts_with("https://"));
        EXPECT_TRUE(endpoint.ends_with("/dns-query"));
    }
    EXPECT_NE(resolvers.trust_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(kDohResolverLabel.size(), 20u);
}
