// The update feed: the feed file beside the program, the one HTTPS fetch every download goes
// through, and the check of the program's signed manifest against the installed version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_ops.hpp"
#include "base/secret.hpp"
#include "update/install_folder.hpp"
#include "update/manifest.hpp"
#include "update/update_error.hpp"

namespace orva::core {

/// The feed base (https, no trailing "/") and the channel ("stable" unless the file names one).
struct FeedSettings {
    std::string feed;
    std::string channel = "stable";
    friend bool operator==(const FeedSettings&, const FeedSettings&) = default;
};

/// "orva-feed.txt" in the program folder; none (updates off) when it is missing, unreadable,
/// not UTF-8, or its address or channel breaks the rules.
std::optional<FeedSettings> read_feed_settings(const std::filesystem::path& program_folder,
                                               FileOps& ops = posix_file_ops());

/// How the fetches reach the feed: the roots the server certificate must chain to (the
/// embedded public web roots; tests put their own CA here), the proxy ("" for a direct
/// connection) and the time limit of one whole exchange.
struct FetchSettings {
    std::string trust_pem;
    std::string proxy;
    std::string no_proxy;
    std::chrono::milliseconds time_limit{120'000};
};

/// The embedded web roots and the proxy the environment names.
FetchSettings default_fetch_settings();

/// The first of ALL_PROXY, HTTPS_PROXY, HTTP_PROXY (each also in lower case) that is set, and
/// NO_PROXY (or no_proxy), as the lookup `get` gives them.
std::pair<std::string, std::string> proxy_from(const std::function<const char*(const char*)>& get);

/// One HTTPS GET (HTTP/1.1, no redirects, no cookies) of at most `limit` body bytes.
UpdateResult<Bytes> fetch_url(const std::string& url, std::uint64_t limit, const FetchSettings& settings);

/// What one program-update check is given.
struct UpdateRequest {
    std::string feed;
    std::string channel;
    std::vector<std::string> trusted_keys;
    std::filesystem::path root;
    std::string platform{kPlatform};
    /// The running version: a release is newer only when it is newer than both this and
    /// "current.txt" (an AppImage runs a version that no version file names).
    std::optional<std::string> running;
    FetchSettings fetch;
    /// The Unix time in seconds the manifest's expiry is compared with.
    std::function<std::int64_t()> now_seconds;
};

/// A newer release the feed offers: its verified manifest and this platform's artifact.
struct AppUpdate {
    Manifest manifest;
    Artifact artifact;
};

/// The feed base without its trailing "/" characters.
std::string_view trim_feed_base(std::string_view feed);

/// The program's manifest and signature fetched and checked; none when the installed version
/// is the same or newer.
UpdateResult<std::optional<AppUpdate>> check_app_update(const UpdateRequest& request);

/// The current Unix time in seconds (0 before 1970).
std::int64_t system_unix_seconds();

}  // namespace orva::core
