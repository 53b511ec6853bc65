// Finding the phone on a cable or its hotspot: the network adapters as plain records, the choice
// of the gateways where a tethering or hotspot phone listens, and the ordered list of addresses to
// try (`PhoneCandidate`). Reading the adapters is the platform's job; everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_address.hpp"

namespace orva::core {

/// Where a candidate address came from. The values are the kind byte shown to the owner.
enum class CandidateKind : std::uint8_t {
    Typed = 0,      ///< an address the owner typed, or where the phone last answered
    UsbTether = 1,  ///< the gateway of a USB tethering adapter
    Hotspot = 2,    ///< the gateway of a Wi-Fi adapter (the phone's own hotspot)
};

/// One network adapter as the platform reports it, in the order the system lists them.
struct NetworkAdapter {
    std::string name;       ///< the interface name ("usb0", "wlan0")
    bool up = false;        ///< administratively up and running
    std::string driver;     ///< the kernel driver's name ("rndis_host", "cdc_ether", "ipheth", …), or empty
    bool on_usb = false;    ///< the device sits on a USB bus
    bool wireless = false;  ///< an IEEE 802.11 adapter
    /// Default-route gateways through this adapter, in route-table order. Only IPv4 ones serve.
    std::vector<IpAddress> gateways;
};

/// A gateway where the phone may listen.
struct GatewayEntry {
    IpAddress address;
    CandidateKind kind = CandidateKind::UsbTether;

    bool operator==(const GatewayEntry&) const = default;
};

/// The kind an adapter gives its gateways: a USB tether when its driver is one of the tethering
/// drivers or it sits on a USB bus (tested first, so a USB Wi-Fi stick counts as a tether), a
/// hotspot link when it is wireless, none otherwise. Driver names are compared ignoring case.
std::optional<CandidateKind> adapter_kind(const NetworkAdapter& adapter);

/// The IPv4 gateways of the adapters that are up and have a kind, in adapter and gateway order;
/// 0.0.0.0 and IPv6 gateways are skipped, and an address is listed once, with the kind of the
/// adapter that listed it first.
std::vector<GatewayEntry> select_phone_gateways(std::span<const NetworkAdapter> adapters);

/// One address to try for the phone.
struct PhoneCandidate {
    IpAddress address;
    std::uint16_t port = 0;
    CandidateKind kind = CandidateKind::Typed;

    bool operator==(const PhoneCandidate&) const = default;
};

/// The typed address (if any) first, with its own port, then each gateway at `port`. A gateway
/// that is already listed at that port is not listed again; a typed address it matches takes the
/// gateway's kind.
std::vector<PhoneCandidate> phone_candidates(const std::optional<std::pair<IpAddress, std::uint16_t>>& typed,
                                             std::uint16_t port, std::span<const GatewayEntry> gateways);

}  // namespace orva::core
