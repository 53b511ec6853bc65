// The owner's sensitive sites as this computer holds them during a visit: the hosts of
// "wallet/sensitive" and when the phone last confirmed opening each. The record is shared with
// the page view's navigation handler, so every operation takes its lock for one step only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/records.hpp"

namespace orva::desktop {

/// How long a site the phone confirmed stays open without asking again.
inline constexpr std::chrono::seconds kSensitiveConfirmationLasts{600};

struct SensitiveSiteState {
    std::mutex mutex;
    core::SensitiveSites hosts;
    /// The last confirmation of each site, by the site's entry.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> confirmed;
    /// The monotonic clock confirmations are measured with; tests put their own in.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    /// Called on the UI thread, outside the lock, after the hosts or a confirmation changed.
    std::function<void()> on_change;
};

/// A sensitive site waiting for the phone's confirmation: the site's entry and the address that
/// was stopped.
struct PendingStepUp {
    std::string host;
    std::string address;
};

/// The entry that stops a navigation to `address`: the sensitive site its host equals or lies
/// under, unless the phone confirmed that site less than 10 minutes ago. None otherwise.
std::optional<std::string> sensitive_site_to_confirm(SensitiveSiteState& sites, std::string_view address);

/// Replaces the list of hosts; confirmations already given stay.
void replace_sensitive_hosts(SensitiveSiteState& sites, core::SensitiveSites hosts);

/// Records that the phone confirmed the site now.
void confirm_sensitive_site(SensitiveSiteState& sites, const std::string& host);

/// Forgets every host and every confirmation.
void clear_sensitive_sites(SensitiveSiteState& sites);

/// A copy of the hosts, in stored order.
std::vector<std::string> sensitive_hosts(SensitiveSiteState& sites);

/// Whether the host is, or lies under, one of the sensitive sites; false for an empty host.
bool is_sensitive_host(SensitiveSiteState& sites, std::string_view host);

}  // namespace orva::desktop
