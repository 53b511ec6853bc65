#include "update/feed.hpp"

#include <cstdlib>
#include <ctime>

#include <curl/curl.h>

#include "base/text.hpp"
#include "crypto/web_roots.hpp"
#include "update/curl_library.hpp"

namespace orva::core {
namespace {

constexpr std::uint64_t kManifestLimit = 1'048'576;
constexpr std::uint64_t kSignatureLimit = 4'096;

struct Body {
    CURL* handle = nullptr;
    Bytes bytes;
    std::uint64_t limit = 0;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t length = size * count;
    // The body of any other answer than 200 is not wanted: only its status is reported.
    long status = 0;
    curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return length;
    // Never more than limit + 1 bytes are kept: one byte over tells that the body is too long.
    std::uint64_t room = body->limit + 1 - body->bytes.size();
    std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, length));
    body->bytes.insert(body->bytes.end(), data, data + taken);
    if (body->bytes.size() > body->limit) {
        body->too_large = true;
        return 0;
    }
    return length;
}

bool is_channel(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<FeedSettings> read_feed_settings(const std::filesystem::path& program_folder, FileOps& ops) {
    auto bytes = read_file_limited(ops, program_folder / "orva-feed.txt", 65'536);
    if (!bytes || !*bytes || (*bytes)->size() > 65'536) return std::nullopt;
    std::string_view text = as_text(**bytes);
    if (!is_valid_utf8(text)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size() && lines.size() < 2) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty() && !line.starts_with('#')) lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.empty()) return std::nullopt;
    std::string_view feed = trim_feed_base(lines[0]);
    if (feed.size() < 8 || !feed.starts_with("https://")) return std::nullopt;
    FeedSettings settings{std::string(feed), "stable"};
    if (lines.size() > 1) {
        if (!is_channel(lines[1])) return std::nullopt;
        settings.channel = std::string(lines[1]);
    }
    return settings;
}

std::pair<std::string, std::string> proxy_from(const std::function<const char*(const char*)>& get) {
    std::string proxy;
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        const char* value = get(name);
        if (value && *value) {
            proxy = value;
            break;
        }
    }
    std::string no_proxy;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const char* value = get(name);
        if (value && *value) {
            no_proxy = value;
            break;
        }
    }
    return {proxy, no_proxy};
}

FetchSettings default_fetch_settings() {
    FetchSettings settings;
    settings.trust_pem = std::string(built_in_web_roots());
    auto [proxy, no_proxy] = proxy_from([](const char* name) { return std::getenv(name); });
    settings.proxy = std::move(proxy);
    settings.no_proxy = std::move(no_proxy);
    return settings;
}

UpdateResult<Bytes> fetch_url(const std::string& url, std::uint64_t limit, const FetchSettings& settings) {
    if (!url.starts_with("https://")) return update_fail("refusing non-HTTPS url");
    start_curl_library();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return update_fail("download failed: the HTTP client could not start");
    CURL* h = handle.get();
    Body body;
    body.handle = h;
    body.limit = limit;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob roots{const_cast<char*>(settings.trust_pem.data()), settings.trust_pem.size(), CURL_BLOB_NOCOPY};
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOPROXY, settings.no_proxy.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_USERAGENT, "orva-updater/0.1") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!ok) return update_fail("download failed: the HTTP client refused its settings");
    CURLcode code = curl_easy_perform(h);
    if (body.too_large) return update_fail("response too large");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        std::string why = error_text[0] ? error_text : curl_easy_strerror(code);
        return update_fail("download failed: " + why);
    }
    if (status >= 400 && status <= 599) return update_fail("download failed: http status: " + std::to_string(status));
    if (status != 200) return update_fail("download failed: HTTP " + std::to_string(status));
    return std::move(body.bytes);
}

std::string_view trim_feed_base(std::string_view feed) {
    while (feed.ends_with('/')) feed.remove_suffix(1);
    return feed;
}

std::int64_t system_unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds < 0 ? 0 : seconds;
}

UpdateResult<std::optional<AppUpdate>> check_app_update(const UpdateRequest& request) {
    std::string feed(trim_feed_base(request.feed));
    std::string base = feed + "/" + request.channel;
    auto manifest_bytes = ORVA_TRY(fetch_url(base + "/manifest.json", kManifestLimit, request.fetch));
    auto signature = ORVA_TRY(fetch_url(base + "/manifest.json.sig", kSignatureLimit, request.fetch));
    if (!is_valid_utf8(as_text(signature))) return update_fail("manifest signature is malformed");
    auto manifest = ORVA_TRY(as_update(verify_manifest(manifest_bytes, as_text(signature), request.trusted_keys)));
    if (manifest.product != "orva" || manifest.channel != request.channel)
        return update_fail("manifest is for a different product or channel");
    std::int64_t now = request.now_seconds ? request.now_seconds() : system_unix_seconds();
    if (manifest.expires_at < now) return update_fail("manifest expired: refusing stale feed");
    auto offered = parse_version(manifest.version);
    if (!offered) return update_fail("bad version in manifest");
    std::string installed = ORVA_TRY(as_update(read_current_version(request.root)));
    if (request.running) installed = greater_version(installed, *request.running);
    if (*offered <= *parse_version(installed)) return std::optional<AppUpdate>();
    const Artifact* artifact = nullptr;
    for (const auto& candidate : manifest.artifacts) {
        if (candidate.platform == request.platform) {
            artifact = &candidate;
            break;
        }
    }
    if (!artifact) return update_fail("no build for " + request.platform);
    if (!artifact->url.starts_with(feed + "/")) return update_fail("artifact url is outside the update host");
    AppUpdate update{manifest, *artifact};
    return std::optional<AppUpdate>(std::move(update));
}

}  // namespace orva::core
