// The local-network guard: which hosts are on this computer or the local network, which
// addresses are public, and the two shared values that decide when pages may reach local hosts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.hpp"

namespace orva::core {

/// The local host the owner typed last, which one top-level navigation may open, and the local
/// host of the page that took up its rights.
struct TypedLocalHost {
    std::mutex mutex;
    std::optional<std::string> host;
    std::optional<std::string> rights_host;
    /// Set while the page view's filter marks the requests of the page that holds the rights:
    /// a plain http request to a local host must then carry it in `kLocalGrantHeader`.
    std::string grant_token;
};

/// The request header that carries the grant token.
inline constexpr std::string_view kLocalGrantHeader = "Orva-Local-Grant";

/// The two shared values of the local-network rule, held by the shell and the local proxy.
struct LocalNetworkRule {
    /// True exactly while the page shown is on a local host.
    std::shared_ptr<std::atomic<bool>> local_targets_allowed;
    std::shared_ptr<TypedLocalHost> typed_local_host;
};

/// Both values at their start: local targets not allowed, no typed host.
LocalNetworkRule new_local_network_rule();

/// True for an address that may be reached on the public internet.
bool is_public_ip(const IpAddress& address);

/// True for "localhost", names under ".localhost" and address literals that are not public
/// (brackets, trailing dots and ASCII case ignored).
bool is_local_host(std::string_view host);

/// The literal address itself, or 127.0.0.1 then ::1 for a host name.
std::vector<IpAddress> local_addresses_for(std::string_view host);

/// Removes every address that is not public, keeping the order of the rest.
void keep_public_addresses(std::vector<IpAddress>& addresses);

/// Remembers the host of the typed address when it is local; forgets the typed host otherwise.
void remember_typed_local_host(const LocalNetworkRule& rule, std::string_view address);

/// Whether a top-level navigation to `host` may go ahead.
bool local_navigation_allowed(const LocalNetworkRule& rule, std::string_view host);

/// After an allowed top-level navigation to `host`: local targets are allowed exactly when the
/// host is local, and the typed host is forgotten.
void note_top_level_navigation(const LocalNetworkRule& rule, std::string_view host);

/// After the page view's main frame committed a page of `host`: local targets are allowed only
/// for the page of the typed local host (or its reload), which takes up the typed host; any
/// other page ends them.
void note_committed_page(const LocalNetworkRule& rule, std::string_view host);

/// For the head of a plain http request to a local host: true when no grant token is set or the
/// head carries it; the header leaves the head in every case, so the site never sees it.
bool take_local_grant(TypedLocalHost& typed, std::string& head);

/// Whether the proxy may connect to the local host `host`: while the typed page holds the
/// rights, or for the typed host itself before its page has committed.
bool local_target_allowed(const std::atomic<bool>& allowed, TypedLocalHost& typed, std::string_view host);

}  // namespace orva::core
