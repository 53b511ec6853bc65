// The remembered phone: this computer's link key pair, the phone's key and the owner's relay
// server, kept in "pairing.bin" of the data folder, sealed for the current user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "link/link.hpp"
#include "platform/linux/secret_protector.hpp"
#include "base/secret.hpp"

namespace orva::desktop {

/// The label the file is protected under (15 bytes, used for nothing else).
inline constexpr std::string_view kPairingLabel = "orva/pairing/v1";
/// The longest relay server text the file keeps, in bytes.
inline constexpr std::size_t kMaxPairingServerBytes = 200;

/// What the file holds.
struct PairingRecord {
    core::Key32 computer_private;
    core::PublicKey32 computer_public{};
    core::PublicKey32 phone_key{};
    /// Empty when none; otherwise a valid relay address.
    std::string relay_server;
};

/// "pairing.bin" in the data folder; none when no data folder is known.
std::optional<std::filesystem::path> pairing_file_path();

/// The plaintext of the file as written: "ORPR2", the three keys, a 16-bit big-endian length and
/// the relay server text.
core::SecretBytes encode_pairing_record(const PairingRecord& record);

/// Reads an "ORPR2" record (exactly 103 + L bytes, UTF-8 server text that is empty or a relay
/// address) or an "ORPR1" one (exactly 101 bytes, no server); none for anything else.
std::optional<PairingRecord> decode_pairing_record(core::ByteView plaintext);

/// The record in the file, or none for every kind of failure alike (no path, no file, not
/// sealed for this user and computer, malformed).
std::optional<PairingRecord> load_pairing_file(SecretProtector& protector,
                                               const std::optional<std::filesystem::path>& path);

/// Seals the identity, the phone key and the server and writes them through the "tmp" sibling
/// into the data folder, made private to the user; none on success, or one of "unexpected key
/// size", "the system keyring could not protect the file", "no data folder is known", "could not
/// create the Orva folder", "the Orva folder is not yours alone (<why>)", "could not save the
/// pairing".
std::optional<std::string> save_pairing_file(SecretProtector& protector,
                                             const std::optional<std::filesystem::path>& path,
                                             const core::LinkIdentity& identity, core::ByteView phone_key,
                                             std::string_view relay_server);

/// Overwrites the file, and a sibling left by a failed save, with zeros and deletes them;
/// failures are ignored.
void delete_pairing_file(const std::optional<std::filesystem::path>& path);

/// The refusal of a phone that holds another key than the pinned one.
core::CoreError wrong_phone_refusal();

/// `Rejected` "this is not the phone you paired with" when a phone is pinned and the link's
/// peer holds another key; compared in constant time.
core::Status check_pinned_phone(const std::optional<core::PublicKey32>& pinned, const core::PublicKey32& peer);

}  // namespace orva::desktop
