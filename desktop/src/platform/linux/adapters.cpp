/*
 * Builds one record per network interface by joining three sources: getifaddrs for names and
 * state, the route table for gateways, and sysfs links for the kind of device.
 * `scan_phone_gateways` runs the chain from `list_interfaces` through `describe_adapters` to the
 * core's selection. Nothing is kept between calls, and an unreadable source leaves its fields
 * empty instead of failing the scan.
 */
#include "platform/linux/adapters.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

namespace orva::desktop {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole field must be hexadecimal: an empty one, a "0x" prefix or trailing characters give
    // none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The final name of the link's target ("rndis_host" for .../drivers/rndis_host), or empty.
std::string link_target_name(const fs::path& link) {
    std::error_code error;
    // Reads the link itself, so only its last name matters and the target need not exist.
    auto target = fs::read_symlink(link, error);
    if (error) return {};
    return target.filename().string();
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::vector<InterfaceState> list_interfaces() {
    std::vector<InterfaceState> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        std::string name = entry->ifa_name;
        bool up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        // getifaddrs gives one entry per address, so an interface with IPv4 and IPv6 appears
        // several times; its entries are merged by name.
        auto known = std::ranges::find_if(out, [&](const InterfaceState& state) { return state.name == name; });
        if (known == out.end()) {
            out.push_back({std::move(name), up});
        } else {
            known->up = known->up || up;
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<core::IpAddress> default_gateways(const std::string& route_table, const std::string& interface_name) {
    std::vector<core::IpAddress> out;
    std::istringstream lines(route_table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags_text;
        if (!(fields >> name >> destination >> gateway >> flags_text) || name != interface_name) continue;
        auto target = parse_hex32(destination);
        auto via = parse_hex32(gateway);
        auto flags = parse_hex32(flags_text);
        // Destination 0 marks a default route; routes to a particular network are passed over.
        if (!target || !via || !flags || *target != 0) continue;
        if ((*flags & RTF_UP) == 0 || (*flags & RTF_GATEWAY) == 0) continue;
        // The kernel prints the address's four bytes as one number in the machine's own order.
        std::uint8_t bytes[4];
        // Copying the bytes undoes that printing: on a little-endian machine 0102A8C0 lies in
        // memory as C0 A8 02 01, which is 192.168.2.1.
        std::memcpy(bytes, &*via, sizeof bytes);
        out.push_back(core::IpAddress::v4_from(bytes));
    }
    return out;
}

std::vector<core::NetworkAdapter> describe_adapters(const std::vector<InterfaceState>& interfaces,
                                                    const AdapterSources& sources) {
    // Read once, so all adapters are judged by the same state of the table.
    const std::string routes = read_text(sources.route_table);
    std::vector<core::NetworkAdapter> out;
    for (const auto& interface : interfaces) {
        // Virtual interfaces such as loopback have no device entry, so they get no driver and do
        // not count as USB.
        const fs::path device = sources.class_net / interface.name / "device";
        core::NetworkAdapter adapter;
        adapter.name = interface.name;
        adapter.up = interface.up;
        adapter.driver = link_target_name(device / "driver");
        adapter.on_usb = link_target_name(device / "subsystem") == "usb";
        // Either entry is enough to count as wireless.
        adapter.wireless = path_exists(sources.class_net / interface.name / "wireless") ||
                           path_exists(sources.class_net / interface.name / "phy80211");
        adapter.gateways = default_gateways(routes, interface.name);
        out.push_back(std::move(adapter));
    }
    return out;
}

std::vector<core::GatewayEntry> scan_phone_gateways(const AdapterSources& sources) {
    return core::select_phone_gateways(describe_adapters(list_interfaces(), sources));
}

}  // namespace orva::desktop
