/*
 * Turns adapter records into the ordered list of addresses to try for the phone.
 * select_phone_gateways filters the adapters and labels their gateways through adapter_kind, and
 * phone_candidates merges the result with an address the owner typed. List order matters
 * throughout, because the earlier entry wins when duplicates are met.
 */
#include "reach/phone_gateways.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.hpp"

namespace orva::core {

namespace {

// The kernel drivers of USB tethering: RNDIS (Android, Windows phones), CDC Ethernet and NCM
// (Android and others), and Apple's iPhone driver.
constexpr std::array<std::string_view, 4> kTetherDrivers{"rndis_host", "cdc_ether", "cdc_ncm", "ipheth"};

// Reads only the first four bytes, so rule out IPv6 before calling it.
bool is_unspecified_v4(const IpAddress& address) {
    return address.bytes[0] == 0 && address.bytes[1] == 0 && address.bytes[2] == 0 && address.bytes[3] == 0;
}

}  // namespace

std::optional<CandidateKind> adapter_kind(const NetworkAdapter& adapter) {
    std::string driver = ascii_lower(adapter.driver);
    // An empty driver name matches no entry, so such an adapter is judged by its bus and then by
    // being wireless.
    if (adapter.on_usb || std::ranges::find(kTetherDrivers, driver) != kTetherDrivers.end())
        return CandidateKind::UsbTether;
    if (adapter.wireless) return CandidateKind::Hotspot;
    return std::nullopt;
}

std::vector<GatewayEntry> select_phone_gateways(std::span<const NetworkAdapter> adapters) {
    std::vector<GatewayEntry> out;
    for (const auto& adapter : adapters) {
        if (!adapter.up) continue;
        auto kind = adapter_kind(adapter);
        if (!kind) continue;
        for (const auto& gateway : adapter.gateways) {
            if (gateway.is_v6 || is_unspecified_v4(gateway)) continue;
            // The search covers gateways from earlier adapters too. If a USB and then a wireless
            // adapter list the same address, one entry remains, marked UsbTether.
            bool listed = std::ranges::any_of(out, [&](const GatewayEntry& entry) { return entry.address == gateway; });
            if (!listed) out.push_back({gateway, *kind});
        }
    }
    return out;
}

std::vector<PhoneCandidate> phone_candidates(const std::optional<std::pair<IpAddress, std::uint16_t>>& typed,
                                             std::uint16_t port, std::span<const GatewayEntry> gateways) {
    std::vector<PhoneCandidate> out;
    if (typed) out.push_back({typed->first, typed->second, CandidateKind::Typed});
    for (const auto& gateway : gateways) {
        // The port is part of the match: an address typed with port 5000 and found as a gateway at
        // port 6000 is listed twice, once for each port.
        auto same = std::ranges::find_if(out, [&](const PhoneCandidate& candidate) {
            return !candidate.address.is_v6 && candidate.address == gateway.address && candidate.port == port;
        });
        if (same == out.end()) {
            out.push_back({gateway.address, port, gateway.kind});
        } else if (same->kind == CandidateKind::Typed) {
            // Only the label changes; the entry keeps its first place. An entry already labelled
            // by a gateway keeps that label.
            same->kind = gateway.kind;
        }
    }
    return out;
}

}  // namespace orva::core
