/*
 * Checks how network adapters are described from a route table and a device tree, and which of
 * their gateways are taken for the phone. The fixture writes both sources into a temporary
 * directory, so those tests do not depend on the computer's own adapters. `describe_adapters`
 * joins them with a fixed interface list, and its records go on to `select_phone_gateways`. The
 * last test reads the real interface list instead.
 */
#include "platform/linux/adapters.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;
using core::IpAddress;

/// A route-table address field: the four bytes read as one number in the machine's order.
std::string route_hex(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

/// A route table and a device tree: usb0 an Android phone's RNDIS tether, wlan0 a PCI Wi-Fi card,
/// eth0 a wired card, wlan1 a USB Wi-Fi stick that is down.
class Adapters : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and the removal
        // clears what an aborted run with the same id left behind.
        root = fs::temp_directory_path() / ("orva-adapters-" + std::to_string(getpid()));
        fs::remove_all(root);
        sources.route_table = root / "route";
        sources.class_net = root / "class/net";
        device("usb0", "rndis_host", "usb");
        device("wlan0", "iwlwifi", "pci");
        // The two Wi-Fi adapters are marked differently, wlan0 by a `wireless` directory and wlan1
        // by `phy80211`, and both must be recognised as wireless.
        fs::create_directories(sources.class_net / "wlan0/wireless");
        device("eth0", "e1000e", "pci");
        device("wlan1", "rtl8xxxu", "usb");
        fs::create_directories(sources.class_net / "wlan1/phy80211");
        // The loopback interface gets no device directory, so its record must come out with an
        // empty driver and off USB.
        fs::create_directories(sources.class_net / "lo");
        std::string zero = route_hex(0, 0, 0, 0);
        std::ofstream(sources.route_table)
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            << "eth0\t" << zero << "\t" << route_hex(192, 168, 1, 1) << "\t0003\t0\t0\t100\t" << zero << "\t0\t0\t0\n"
            << "usb0\t" << route_hex(192, 168, 42, 0) << "\t" << zero << "\t0001\t0\t0\t0\t"
            << route_hex(255, 255, 255, 0) << "\t0\t0\t0\n"
            << "usb0\t" << zero << "\t" << route_hex(192, 168, 42, 129) << "\t0003\t0\t0\t50\t" << zero << "\t0\t0\t0\n"
            << "wlan0\t" << zero << "\t" << route_hex(192, 168, 43, 1) << "\t0003\t0\t0\t600\t" << zero << "\t0\t0\t0\n"
            << "wlan0\t" << zero << "\t" << route_hex(10, 0, 0, 1) << "\t0001\t0\t0\t700\t" << zero << "\t0\t0\t0\n"
            << "wlan1\t" << zero << "\t" << route_hex(172, 20, 10, 1) << "\t0003\t0\t0\t50\t" << zero << "\t0\t0\t0\n";
    }
    void TearDown() override { fs::remove_all(root); }

    // Mimics the sysfs layout, where `driver` and `subsystem` are links and the last part of their
    // target is the name. Creating the driver directory also creates the bus directory the second
    // link points to.
    void device(const std::string& name, const std::string& driver, const std::string& bus) {
        fs::path dir = sources.class_net / name / "device";
        fs::create_directories(dir);
        fs::create_directories(root / "bus" / bus / "drivers" / driver);
        fs::create_symlink(root / "bus" / bus / "drivers" / driver, dir / "driver");
        fs::create_symlink(root / "bus" / bus, dir / "subsystem");
    }

    fs::path root;
    AdapterSources sources;
    const std::vector<InterfaceState> interfaces{
        {"lo", true}, {"eth0", true}, {"usb0", true}, {"wlan0", true}, {"wlan1", false}};
};

TEST_F(Adapters, RecordsComeFromTheRouteTableAndTheDeviceTree) {
    auto adapters = describe_adapters(interfaces, sources);
    // The records keep the order of the interface list. wlan1 is down but keeps its gateway here;
    // leaving it out is the selection's work further below.
    std::vector<core::NetworkAdapter> expected{
        {"lo", true, "", false, false, {}},
        {"eth0", true, "e1000e", false, false, {IpAddress::v4(192, 168, 1, 1)}},
        {"usb0", true, "rndis_host", true, false, {IpAddress::v4(192, 168, 42, 129)}},
        {"wlan0", true, "iwlwifi", false, true, {IpAddress::v4(192, 168, 43, 1)}},
        {"wlan1", false, "rtl8xxxu", true, true, {IpAddress::v4(172, 20, 10, 1)}},
    };
    ASSERT_EQ(adapters.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(adapters[i].name, expected[i].name);
        EXPECT_EQ(adapters[i].up, expected[i].up) << expected[i].name;
        EXPECT_EQ(adapters[i].driver, expected[i].driver) << expected[i].name;
        EXPECT_EQ(adapters[i].on_usb, expected[i].on_usb) << expected[i].name;
        EXPECT_EQ(adapters[i].wireless, expected[i].wireless) << expected[i].name;
        EXPECT_EQ(adapters[i].gateways, expected[i].gateways) << expected[i].name;
    }
    // The tether first, then the hotspot; the wired gateway and the adapter that is down are not.
    EXPECT_EQ(core::select_phone_gateways(adapters),
              (std::vector<core::GatewayEntry>{{IpAddress::v4(192, 168, 42, 129), core::CandidateKind::UsbTether},
                                               {IpAddress::v4(192, 168, 43, 1), core::CandidateKind::Hotspot}}));
}

TEST_F(Adapters, NothingToReadGivesBareRecordsAndNoGateways) {
    // Neither path was ever created under the root, so this covers sources that are absent, not
    // ones that are empty.
    AdapterSources missing{root / "no-route", root / "no-class"};
    auto adapters = describe_adapters(interfaces, missing);
    ASSERT_EQ(adapters.size(), interfaces.size());
    for (const auto& adapter : adapters) {
        EXPECT_TRUE(adapter.driver.empty());
        EXPECT_FALSE(adapter.on_usb || adapter.wireless);
        EXPECT_TRUE(adapter.gateways.empty());
    }
    EXPECT_TRUE(core::select_phone_gateways(adapters).empty());
}

TEST(Interfaces, TheLoopbackInterfaceIsListedOnceAndUp) {
    auto interfaces = list_interfaces();
    auto count = std::ranges::count_if(interfaces, [](const InterfaceState& state) { return state.name == "lo"; });
    ASSERT_EQ(count, 1);
    // The count asserted above ends the test when there is no such interface, so this iterator can
    // be dereferenced.
    auto lo = std::ranges::find_if(interfaces, [](const InterfaceState& state) { return state.name == "lo"; });
    EXPECT_TRUE(lo->up);
}

}  // namespace
}  // namespace orva::desktop
