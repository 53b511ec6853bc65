// The passkey request a computer sends to the phone's authenticator ("ORWA1") and the answer it
// gets back ("ORWB1"), with the limits both sides check.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kMaxPasskeyRecord = 8'192;
inline constexpr std::size_t kMaxPasskeyText = 256;
inline constexpr std::size_t kMaxUserHandle = 64;
inline constexpr std::size_t kMaxCredentialIds = 64;
inline constexpr std::size_t kMaxCredentialId = 1'023;
inline constexpr std::size_t kMaxPasskeySignature = 128;

namespace passkey_kind {
inline constexpr std::uint8_t kCreate = 1;
inline constexpr std::uint8_t kGet = 2;
}  // namespace passkey_kind

namespace passkey_status {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kRefused = 1;
inline constexpr std::uint8_t kNoPasskey = 2;
inline constexpr std::uint8_t kAlreadyRegistered = 3;
inline constexpr std::uint8_t kBadRequest = 4;
}  // namespace passkey_status

/// A page's passkey registration (kind 1) or sign-in (kind 2). The relying-party name, user
/// handle, user name and display name belong to a registration and stay empty for a sign-in.
struct PasskeyRequestRecord {
    std::string rp_id;
    std::string rp_name;
    Bytes user_handle;
    std::string user_name;
    std::string display_name;
    std::vector<Bytes> credential_ids;  ///< excluded (create) or allowed (get; empty: any)
    std::array<std::uint8_t, 32> client_data_hash{};
    std::uint8_t kind = passkey_kind::kCreate;

    bool operator==(const PasskeyRequestRecord&) const = default;
};

/// The authenticator's answer. Only a success (status 0) carries a credential id and data.
struct PasskeyResponseRecord {
    Bytes data;       ///< attestation object (create) or authenticator data (get)
    Bytes signature;  ///< DER ECDSA signature (get)
    Bytes user_handle;
    std::array<std::uint8_t, 16> credential_id{};
    std::uint8_t status = passkey_status::kDone;
    std::uint8_t kind = passkey_kind::kCreate;

    bool operator==(const PasskeyResponseRecord&) const = default;
};

/// 1 to 253 bytes of "a"-"z", "0"-"9", "-" and "."; no "-" or "." first or last; no ".."; a dot
/// unless it is "localhost".
bool is_valid_rp_id(std::string_view text);

/// True when any text is longer than 256 bytes, is not UTF-8, or holds a control character
/// (below U+0020, or U+007F to U+009F).
bool has_bad_plain_texts(std::span<const std::string_view> texts);

/// Reads a u16-length text of at most `max` bytes of UTF-8 without control characters; `Format`
/// otherwise. The text is borrowed from the cursor's buffer.
Result<std::string_view> read_str16_checked(ByteReader& cursor, std::size_t max);

/// The "ORWA1" record; `Format` when a field breaks its limit or the record would pass 8,192 bytes.
Result<Bytes> encode_passkey_request(const PasskeyRequestRecord& request);

/// Reads an "ORWA1" record; `Format` at the first problem.
Result<PasskeyRequestRecord> decode_passkey_request(ByteView record);

/// The "ORWB1" record; `Format` for a status or kind out of range, a field over its limit, or
/// a record the reader would refuse as longer than 8,192 bytes.
Result<Bytes> encode_passkey_response(const PasskeyResponseRecord& response);

/// Reads an "ORWB1" record; `Format` at the first problem.
Result<PasskeyResponseRecord> decode_passkey_response(ByteView record);

}  // namespace orva::core
