/*
 * Checks, with tables of cases, how a computer finds the addresses where a phone may be reached.
 * The three tests follow the data: an adapter is given a kind, the gateways of the adapters are
 * gathered into entries with that kind, and the entries are merged with a typed address into the
 * list of candidates. Each test runs its rows through one call and compares the whole result, so
 * order and count matter as much as content.
 */
#include "reach/phone_gateways.hpp"

#include <gtest/gtest.h>

namespace orva::core {
namespace {

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4(a, b, c, d); }

// Adapters are up unless a row says otherwise, so the rows about adapters that are down stand out
// by their last argument.
NetworkAdapter adapter(std::string name, std::string driver, bool usb, bool wireless, std::vector<IpAddress> gateways,
                       bool up = true) {
    return NetworkAdapter{std::move(name), up, std::move(driver), usb, wireless, std::move(gateways)};
}

// Fixes which property decides when several apply: a known tether driver first, then the USB bus,
// then the wireless flag. An adapter with none of these has no kind.
TEST(AdapterKind, TetherDriversUsbBusAndWirelessInThatOrder) {
    struct Case {
        const char* what;
        NetworkAdapter adapter;
        std::optional<CandidateKind> kind;
    };
    // The mixed rows prove the order. "rtl8xxxu" is both USB and wireless and must be UsbTether,
    // so the bus outranks the wireless flag; "RNDIS_HOST" without a USB bus must be UsbTether too,
    // so the driver is matched without regard to case and needs no bus.
    const Case cases[] = {
        {"android rndis", adapter("usb0", "rndis_host", true, false, {}), CandidateKind::UsbTether},
        {"cdc ether", adapter("usb0", "cdc_ether", true, false, {}), CandidateKind::UsbTether},
        {"ncm", adapter("usb0", "cdc_ncm", true, false, {}), CandidateKind::UsbTether},
        {"iphone", adapter("eth1", "ipheth", true, false, {}), CandidateKind::UsbTether},
        {"driver in capitals", adapter("usb0", "RNDIS_HOST", false, false, {}), CandidateKind::UsbTether},
        {"tether driver without a usb bus", adapter("usb0", "rndis_host", false, false, {}), CandidateKind::UsbTether},
        {"usb wifi stick counts as tether", adapter("wlx0", "rtl8xxxu", true, true, {}), CandidateKind::UsbTether},
        {"other usb ethernet", adapter("enx0", "r8152", true, false, {}), CandidateKind::UsbTether},
        {"pci wifi", adapter("wlan0", "iwlwifi", false, true, {}), CandidateKind::Hotspot},
        {"wired", adapter("eth0", "e1000e", false, false, {}), std::nullopt},
        {"virtual", adapter("docker0", "", false, false, {}), std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(adapter_kind(c.adapter), c.kind) << c.what;
}

TEST(SelectPhoneGateways, TableOfAdapterLists) {
    struct Case {
        const char* what;
        std::vector<NetworkAdapter> adapters;
        std::vector<GatewayEntry> expected;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"no adapter up",
         {adapter("usb0", "rndis_host", true, false, {v4(192, 168, 42, 129)}, false),
          adapter("wlan0", "iwlwifi", false, true, {v4(192, 168, 43, 1)}, false)},
         {}},
        {"tether then hotspot, in adapter order",
         {adapter("usb0", "rndis_host", true, false, {v4(192, 168, 42, 129)}),
          adapter("wlan0", "iwlwifi", false, true, {v4(192, 168, 43, 1)})},
         {{v4(192, 168, 42, 129), CandidateKind::UsbTether}, {v4(192, 168, 43, 1), CandidateKind::Hotspot}}},
        {"the same gateway twice keeps the first adapter's kind",
         {adapter("wlan0", "iwlwifi", false, true, {v4(10, 0, 0, 1)}),
          adapter("usb0", "rndis_host", true, false, {v4(10, 0, 0, 1)})},
         {{v4(10, 0, 0, 1), CandidateKind::Hotspot}}},
        {"0.0.0.0 and IPv6 gateways are skipped",
         {adapter("usb0", "cdc_ether", true, false,
                  {v4(0, 0, 0, 0), *parse_ip_address("fe80::1"), v4(172, 20, 10, 1)})},
         {{v4(172, 20, 10, 1), CandidateKind::UsbTether}}},
        {"a wired adapter's gateway is ignored",
         {adapter("eth0", "e1000e", false, false, {v4(192, 168, 1, 1)}),
          adapter("wlan0", "iwlwifi", false, true, {v4(192, 168, 43, 1), v4(192, 168, 44, 1)})},
         {{v4(192, 168, 43, 1), CandidateKind::Hotspot}, {v4(192, 168, 44, 1), CandidateKind::Hotspot}}},
    };
    for (const auto& c : cases) EXPECT_EQ(select_phone_gateways(c.adapters), c.expected) << c.what;
}

TEST(PhoneCandidates, TypedAddressFirstThenGateways) {
    // The hotspot stands second here, so a row that types its address can show it moving to the
    // front.
    const std::vector<GatewayEntry> gateways{{v4(192, 168, 42, 129), CandidateKind::UsbTether},
                                             {v4(192, 168, 43, 1), CandidateKind::Hotspot}};
    struct Case {
        const char* what;
        std::optional<std::pair<IpAddress, std::uint16_t>> typed;
        std::vector<PhoneCandidate> expected;
    };
    const Case cases[] = {
        {"no typed address",
         std::nullopt,
         {{v4(192, 168, 42, 129), 7000, CandidateKind::UsbTether},
          {v4(192, 168, 43, 1), 7000, CandidateKind::Hotspot}}},
        {"a typed address elsewhere comes first with its own port",
         std::pair{v4(10, 1, 1, 5), std::uint16_t{9000}},
         {{v4(10, 1, 1, 5), 9000, CandidateKind::Typed},
          {v4(192, 168, 42, 129), 7000, CandidateKind::UsbTether},
          {v4(192, 168, 43, 1), 7000, CandidateKind::Hotspot}}},
        {"the typed address is the hotspot gateway at the same port: listed once, first, as hotspot",
         std::pair{v4(192, 168, 43, 1), std::uint16_t{7000}},
         {{v4(192, 168, 43, 1), 7000, CandidateKind::Hotspot},
          {v4(192, 168, 42, 129), 7000, CandidateKind::UsbTether}}},
        {"the same gateway at another port is two candidates",
         std::pair{v4(192, 168, 43, 1), std::uint16_t{7001}},
         {{v4(192, 168, 43, 1), 7001, CandidateKind::Typed},
          {v4(192, 168, 42, 129), 7000, CandidateKind::UsbTether},
          {v4(192, 168, 43, 1), 7000, CandidateKind::Hotspot}}},
        {"a typed IPv6 address stays alone in front",
         std::pair{*parse_ip_address("fd00::2"), std::uint16_t{7000}},
         {{*parse_ip_address("fd00::2"), 7000, CandidateKind::Typed},
          {v4(192, 168, 42, 129), 7000, CandidateKind::UsbTether},
          {v4(192, 168, 43, 1), 7000, CandidateKind::Hotspot}}},
    };
    // 7000 is the port given to the gateways; a typed address keeps its own, as 9000 does in the
    // second row.
    for (const auto& c : cases) EXPECT_EQ(phone_candidates(c.typed, 7000, gateways), c.expected) << c.what;
}

}  // namespace
}  // namespace orva::core
