// The owner's live permission grants: one site may use the microphone, the camera, its location
// or read the clipboard for one hour after the owner allowed it; every other kind is refused.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orva::desktop {

/// Orva's numbers for the kinds of permission a page asks for.
enum class PermissionKind : std::uint32_t {
    Microphone = 1,
    Camera = 2,
    Location = 3,
    Notifications = 4,
    OtherSensors = 5,
    ClipboardRead = 6,
    Other = 0,
};

/// How long a grant lasts.
inline constexpr std::chrono::seconds kPermissionGrantLasts{3600};

/// The label shown to the owner for a kind that can be granted; none for the others.
std::optional<std::string> permission_label(std::uint32_t kind);

/// One live grant as the privacy panel lists it.
struct PermissionGrantRow {
    std::string site;
    std::string label;
    std::uint32_t kind = 0;
    std::uint32_t minutes_left = 0;
};

/// The grants: (site, kind) to the moment the grant ends, on the monotonic clock. Shared by the
/// permission handler and the UI commands; every call takes the lock for its own step only.
class PermissionGrants {
public:
    using Clock = std::chrono::steady_clock;
    explicit PermissionGrants(std::function<Clock::time_point()> clock = [] { return Clock::now(); })
        : clock_(std::move(clock)) {}

    /// Allows `site` the kind for an hour from now (an earlier grant of it is replaced); a kind
    /// that cannot be granted, or no site, is not kept.
    void grant(const std::string& site, std::uint32_t kind);
    void revoke(const std::string& site, std::uint32_t kind);
    void clear();
    /// True while a grant of a kind that can be granted to the site has not ended.
    bool allows(const std::string& site, std::uint32_t kind) const;
    /// The live grants, by site and then kind, with their minutes left rounded up.
    std::vector<PermissionGrantRow> list() const;

private:
    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::uint32_t>, Clock::time_point> ends_;
};

}  // namespace orva::desktop
