// The send code: what the offering device shows so that another device on the same network can
// reach it and prove the link's far end ("ORVAN1:" and the base32 of a 63-byte record).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

inline constexpr std::string_view kSendCodePrefix = "ORVAN1:";
/// The record's length in bytes, and its one version.
inline constexpr std::size_t kSendCodeRecordBytes = 63;
inline constexpr std::uint8_t kSendCodeVersion = 1;
/// Longer typed texts are refused before anything else is looked at.
inline constexpr std::size_t kMaxSendCodeInput = 400;

/// One offer as the receiving device needs it.
struct SendCode {
    /// The offering side's static link key made for this offer.
    PublicKey32 key{};
    std::array<std::uint8_t, 16> transfer_id{};
    /// Unix seconds.
    std::uint64_t expiry = 0;
    /// The offering side's IPv4 address, octets in address order.
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
    bool operator==(const SendCode&) const = default;
};

/// "ORVAN1:" followed by the record in unpadded base32: 108 characters.
std::string encode_send_code(const SendCode& code);

/// The code in a typed or scanned text: white space anywhere and small letters are allowed.
/// `Format` for more than 400 bytes; `Rejected` "not a Orva send code" or "this send code is
/// damaged". Expiry, address and port are not judged here.
Result<SendCode> parse_send_code(std::string_view text);

/// Whether an IPv4 address is on a local network: 10/8, 172.16/12, 192.168/16, 169.254/16, and
/// 127/8 when `allow_loopback` is set. IPv6 addresses never are.
bool is_private_ipv4(const IpAddress& address, bool allow_loopback);

}  // namespace orva::core
