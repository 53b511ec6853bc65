/*
 * Decides whether a navigation must wait for the phone, using a host list and confirmation times
 * guarded by one mutex. Confirmations are kept by list entry, so one covers each host that matches
 * that entry until it lapses.
 */
#include "visit/sensitive_sites.hpp"

#include "privacy/filters.hpp"
#include "privacy/tracking.hpp"

namespace orva::desktop {

std::optional<std::string> sensitive_site_to_confirm(SensitiveSiteState& sites, std::string_view address) {
    auto host = core::host_of_url(address);
    if (!host) return std::nullopt;
    std::lock_guard lock(sites.mutex);
    auto entry = core::matching_sensitive_site(sites.hosts, *host);
    if (!entry) return std::nullopt;
    auto confirmed = sites.confirmed.find(*entry);
    // The comparison is strict: at exactly 600 seconds the site asks again.
    if (confirmed != sites.confirmed.end() && sites.clock() - confirmed->second < kSensitiveConfirmationLasts)
        return std::nullopt;
    return entry;
}

void replace_sensitive_hosts(SensitiveSiteState& sites, core::SensitiveSites hosts) {
    {
        std::lock_guard lock(sites.mutex);
        sites.hosts = std::move(hosts);
    }
    // Called after the inner block has released the mutex, which is not recursive: a callback that
    // reads the hosts would otherwise lock it twice.
    if (sites.on_change) sites.on_change();
}

void confirm_sensitive_site(SensitiveSiteState& sites, const std::string& host) {
    {
        std::lock_guard lock(sites.mutex);
        // `host` must be the list's entry, not the visited subdomain, or the lookup will not find
        // it.
        sites.confirmed.insert_or_assign(host, sites.clock());
    }
    if (sites.on_change) sites.on_change();
}

void clear_sensitive_sites(SensitiveSiteState& sites) {
    {
        std::lock_guard lock(sites.mutex);
        sites.hosts.clear();
        sites.confirmed.clear();
    }
    if (sites.on_change) sites.on_change();
}

std::vector<std::string> sensitive_hosts(SensitiveSiteState& sites) {
    std::lock_guard lock(sites.mutex);
    return sites.hosts;
}

bool is_sensitive_host(SensitiveSiteState& sites, std::string_view host) {
    if (host.empty()) return false;
    std::lock_guard lock(sites.mutex);
    return core::matching_sensitive_site(sites.hosts, host).has_value();
}

}  // namespace orva::desktop
