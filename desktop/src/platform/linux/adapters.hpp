// The computer's network adapters as Linux reports them, for finding a phone on a USB cable or
// its hotspot: the interfaces and their state (getifaddrs), the default gateways through each
// (/proc/net/route), and what each device is (/sys/class/net/<if>/: its driver, whether it sits
// on a USB bus, whether it is wireless). The choice of gateways is the core's, over these records.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "reach/phone_gateways.hpp"

namespace orva::desktop {

/// Where the route table and the device tree are read from (tests use their own).
struct AdapterSources {
    std::filesystem::path route_table = "/proc/net/route";
    std::filesystem::path class_net = "/sys/class/net";
};

/// One interface as getifaddrs lists it.
struct InterfaceState {
    std::string name;
    bool up = false;  ///< IFF_UP and IFF_RUNNING
};

/// The interfaces in the order the system lists them, each once; empty when the query fails.
std::vector<InterfaceState> list_interfaces();

/// The IPv4 default gateways of one interface in a /proc/net/route text, in table order.
std::vector<core::IpAddress> default_gateways(const std::string& route_table, const std::string& interface_name);

/// The adapter records of these interfaces, completed from the route table and the device tree.
/// Anything that cannot be read leaves its field empty or false.
std::vector<core::NetworkAdapter> describe_adapters(const std::vector<InterfaceState>& interfaces,
                                                    const AdapterSources& sources = {});

/// The gateways where a tethering or hotspot phone may listen; empty when the adapters cannot
/// be read.
std::vector<core::GatewayEntry> scan_phone_gateways(const AdapterSources& sources = {});

}  // namespace orva::desktop
