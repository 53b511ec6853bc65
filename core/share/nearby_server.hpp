// The nearby share server: one Briefcase file sealed as a share package and served to any
// browser on the local network for a short while, with the viewer that opens it there. One
// complete download ends the share (`NearbyShare`, `NearbyShareState`, `NearbyContent`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/ip_address.hpp"
#include "share/nearby_request.hpp"
#include "share/share_package.hpp"

namespace orva::core {

/// What the share's threads and its handle share; every field is atomic.
struct NearbyShareState {
    /// Connections being served right now.
    std::atomic<std::uint64_t> active{0};
    /// Unix seconds when the share ends (the package's own expiry).
    std::atomic<std::uint64_t> expires{0};
    std::atomic<bool> stop{false};
    /// Set once the package went completely to one client.
    std::atomic<bool> opened{false};
    /// Set while one client is receiving the package.
    std::atomic<bool> serving{false};
};

/// What the server serves; built once at the start and only read afterwards.
struct NearbyContent {
    std::string token;     // 32 lowercase hex characters
    std::string share_id;  // the package's name in its path
    std::string page;      // the viewer page, its paths under the token
    std::string script;    // the viewer script, its paths under the token
    Bytes package;
};

/// How long a share and its connections may take. Tests shorten them.
struct NearbyTimes {
    std::chrono::milliseconds lifetime{120'000};
    /// A client must send its whole request head within this time.
    std::chrono::milliseconds request{4'000};
    /// A write that stalls this long ends the connection.
    std::chrono::milliseconds write{5'000};
};

/// The handle of one running nearby link. Dropping it ends the share.
struct NearbyShare {
    std::string link;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<NearbyShareState> state;
    std::thread accept_thread;

    NearbyShare() = default;
    NearbyShare(NearbyShare&&) = default;
    NearbyShare& operator=(NearbyShare&& other) noexcept;
    ~NearbyShare();
};

enum class NearbyStatus : std::uint8_t {
    Serving = 0,
    Opened = 1,      // the package was sent completely once; sharing has stopped
    TimeRanOut = 2,  // the deadline or the expiry passed, or the clock reads before 1970
    Stopped = 3,     // stopped by the owner
};

struct NearbyShareStatus {
    NearbyStatus status;
    /// For `Serving`: the seconds left, a fraction counting as a whole second.
    std::uint32_t seconds_left = 0;
};

/// This computer's private IPv4 address (10/8, 172.16/12, 192.168/16 or 169.254/16) as the
/// system's routes choose it, or none.
std::optional<IpAddress> local_private_ipv4();

/// Seals `content` under a fresh key with the link limit and starts serving it on `address` (a
/// private, link-local or loopback IPv4 address) at a port the system picks. `NotLocal` for any
/// other address, `TooBig` or `BadName` from sealing (before any listener is opened),
/// `CannotListen` when the listener or its thread cannot be started.
ShareResult<NearbyShare> start_nearby_share(const IpAddress& address, std::string_view name, ByteView content,
                                            std::uint8_t flags, const NearbyTimes& times = {});

NearbyShareStatus nearby_share_status(const NearbyShare& share);

/// Sets the stop flag and returns at once.
void stop_nearby_share(NearbyShare& share);

/// Sets the stop flag and waits for the accept thread; calling it again does nothing more.
void end_nearby_share(NearbyShare& share);

/// The link: `base` without trailing "/", then "/s#" and the key in URL-safe base64 (43
/// characters).
std::string nearby_link_text(std::string_view base, const Key32& share_key);

/// `text` with every occurrence of each path enclosed in double quotes put under the token: the
/// quoted "/s/viewer.js" becomes the quoted "/<token>/s/viewer.js". Unquoted paths stay.
std::string rewrite_viewer_paths(std::string_view text, std::string_view token,
                                 std::span<const std::string_view> paths);

}  // namespace orva::core
