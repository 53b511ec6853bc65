/*
 * Resolves host names over HTTPS for the proxy and remembers the outcome. resolve_host looks in
 * the cache, then builds a query per record type, sends it through DohClient to one endpoint after
 * another until an answer parses, and stores the result, even an empty one. DohClient lends a
 * request a curl handle from a shared idle list and takes it back afterwards, so a handle serves
 * one request at a time. The cache and the last missing name have a mutex each, and neither is
 * held during a network request.
 */
#include "privacy/doh.hpp"

#include <mutex>

#include "base/text.hpp"
#include "crypto/web_roots.hpp"
#include "privacy/dns.hpp"
#include "update/curl_library.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxReplyBytes = 16385;
constexpr std::size_t kMaxIdleHandles = 16;
constexpr auto kRecentlyMissing = std::chrono::seconds(30);

struct ReplyBody {
    Bytes bytes;
};

// curl calls this for each piece of the body. Returning another count than the one delivered makes
// curl end the transfer with an error, so a body of 16385 bytes passes and one byte more fails the
// whole request instead of being cut short.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<ReplyBody*>(user);
    std::size_t length = size * count;
    if (body->bytes.size() + length > kMaxReplyBytes) return 0;  // too long: the request fails
    body->bytes.insert(body->bytes.end(), data, data + length);
    return length;
}

ProxyClock::time_point now_of(const DohProxy& proxy) { return proxy.options->clock(); }

}  // namespace

DohResolvers built_in_doh_resolvers() {
    return {{"https://1.1.1.1/dns-query", "https://9.9.9.9/dns-query"}, std::string(built_in_web_roots())};
}

DohClient::DohClient(std::string user_agent, std::chrono::milliseconds time_limit, std::string trust_pem)
    : user_agent_(std::move(user_agent)), time_limit_(time_limit), trust_pem_(std::move(trust_pem)) {
    start_curl_library();
}

// Closes the idle handles only, so no request may still be running. They go before the members are
// destroyed, because they point into trust_pem_.
DohClient::~DohClient() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* DohClient::take_handle() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CURL* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    // Made outside the lock, so other threads can take or return handles meanwhile. The options
    // below are set once and stay through reuse; post_dns_message sets those that differ per
    // request.
    CURL* handle = curl_easy_init();
    if (!handle) return nullptr;
    // NOCOPY makes curl keep a pointer to the certificates, so trust_pem_ must not change while a
    // handle exists.
    curl_blob roots{trust_pem_.data(), trust_pem_.size(), CURL_BLOB_NOCOPY};
    bool ok = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              // Resolver requests go straight to the resolver, whatever http_proxy and friends say.
              curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent_.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
    if (!ok) {
        curl_easy_cleanup(handle);
        return nullptr;
    }
    return handle;
}

void DohClient::give_back(CURL* handle) {
    std::lock_guard lock(mutex_);
    // Limits idle handles, not requests: with 20 running and none idle, the first 16 returned are
    // kept and the other 4 closed.
    if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
    }
    curl_easy_cleanup(handle);
}

Result<DohReply> DohClient::post_dns_message(const std::string& endpoint, ByteView query) {
    CURL* handle = take_handle();
    if (!handle) return fail(CoreError::io());
    ReplyBody body;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/dns-message");
    curl_slist* more = headers ? curl_slist_append(headers, "accept: application/dns-message") : nullptr;
    // A failed append leaves the old list as it was, so it still has to be freed here.
    if (!more) {
        curl_slist_free_all(headers);
        give_back(handle);
        return fail(CoreError::io());
    }
    headers = more;
    // curl copies neither the query nor the header list, so both must outlive curl_easy_perform.
    // The explicit size is needed because a DNS message holds zero bytes, and curl would otherwise
    // measure it as a C string.
    bool ok = curl_easy_setopt(handle, CURLOPT_URL, endpoint.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_POSTFIELDS, query.data()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    CURLcode code = ok ? curl_easy_perform(handle) : CURLE_FAILED_INIT;
    long status = 0;
    if (code == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // An idle handle must not keep pointers to this call's data, so they are cleared before the
    // list is freed and the handle returned.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    give_back(handle);
    if (code != CURLE_OK) return fail(CoreError::io());
    return DohReply{status, std::move(body.bytes)};
}

std::vector<IpAddress> resolve_host(const DohProxy& proxy, DohClient& client, std::span<const std::string> endpoints,
                                    std::string_view host) {
    std::string key = ascii_lower(host);
    {
        std::optional<DnsCacheEntry> cached;
        {
            std::lock_guard lock(proxy.dns_cache->mutex);
            auto it = proxy.dns_cache->entries.find(key);
            if (it != proxy.dns_cache->entries.end()) cached = it->second;
        }
        // An unexpired entry without addresses is a hit too, so a name known to have none is not
        // asked again until it expires.
        if (cached && now_of(proxy) < cached->expiry) return cached->addresses;
    }

    std::optional<DnsAnswer> answer;
    std::optional<DnsAnswer> pending_empty;
    for (std::uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
        auto query = build_dns_query(key, type);
        if (!query) continue;
        std::optional<DnsAnswer> parsed;
        for (const auto& endpoint : endpoints) {
            auto reply = client.post_dns_message(endpoint, *query);
            if (!reply || reply->status != 200) continue;
            auto candidate = parse_dns_answer(reply->body, key, type);
            if (!candidate) continue;
            parsed = std::move(*candidate);
            // The first endpoint whose answer parses settles this type, even with no addresses;
            // later endpoints are asked only after a failure.
            break;
        }
        if (!parsed) continue;
        if (!parsed->addresses.empty()) {
            answer = std::move(parsed);
            break;
        }
        // Keeps the first empty answer, so when both types are empty the cache time comes from the
        // A answer.
        if (!pending_empty) pending_empty = std::move(parsed);
    }
    if (!answer) answer = std::move(pending_empty);
    // No endpoint gave a usable answer for either type. Nothing is cached, so the next call asks
    // again.
    if (!answer) {
        proxy.failures->fetch_add(1);
        return {};
    }

    proxy.lookups->fetch_add(1);
    auto now = now_of(proxy);
    if (answer->addresses.empty()) {
        std::lock_guard lock(proxy.last_missing_name->mutex);
        proxy.last_missing_name->name = std::pair{key, now};
    }
    {
        std::lock_guard lock(proxy.dns_cache->mutex);
        auto& entries = proxy.dns_cache->entries;
        // A full cache is emptied whole, which keeps it bounded without tracking the age of
        // entries.
        if (entries.size() >= kMaxDnsCacheEntries) entries.clear();
        entries[key] = DnsCacheEntry{answer->addresses, now + std::chrono::seconds(answer->cache_time)};
    }
    return answer->addresses;
}

void clear_proxy_caches(const DohProxy& proxy) {
    {
        std::lock_guard lock(proxy.dns_cache->mutex);
        proxy.dns_cache->entries.clear();
    }
    std::lock_guard lock(proxy.last_missing_name->mutex);
    proxy.last_missing_name->name.reset();
}

bool resolved_recently(const DohProxy& proxy, std::string_view host) {
    auto now = now_of(proxy);
    std::lock_guard lock(proxy.last_missing_name->mutex);
    const auto& name = proxy.last_missing_name->name;
    if (!name || name->first != host) return false;
    // Whole seconds, rounded down: 29.9 s counts as 29 and is still recent, 30.0 s is not.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - name->second);
    return elapsed < kRecentlyMissing;
}

}  // namespace orva::core
