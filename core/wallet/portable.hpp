// The Portable drive: a Wallet on a removable drive (on Linux, its mount point) that opens with
// its passphrase, with the owner's phone, or with either. Its Vault lives under
// "OrvaPortable/vault" encrypted under a random drive key (the ark), which is stored only
// wrapped in up to two key slots of the header "OrvaPortable/portable.ork" ("ORPK1"); the phone
// keeps its key in the Wallet item "portable/<drive id>" ("ORPP1").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "crypto/passphrase_hash.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kPortablePhoneRecordSize = 53;
inline constexpr std::size_t kMaxPortableSlot = 256;
inline constexpr std::size_t kMinPortableHeader = 22;
inline constexpr std::size_t kMaxPortableHeader = 4096;
inline constexpr std::size_t kMinPortablePassphraseChars = 10;

using DriveId = std::array<std::uint8_t, 16>;

/// The header's contents: the drive id and the slots present.
struct PortableHeader {
    DriveId drive_id{};
    std::optional<Bytes> passphrase_slot;
    std::optional<Bytes> phone_slot;
};

/// A made or unlocked drive: its id as 32 lowercase hex digits and its ark.
struct UnlockedPortable {
    std::string drive_id;
    Key32 ark;
};

struct PortableUnlockMethods {
    bool passphrase = false;
    bool phone = false;
};

/// The phone's key item for a drive: its name and its 53-byte record.
struct PortablePhoneItem {
    std::string name;
    SecretBytes record;
};

/// "<drive>/OrvaPortable".
std::filesystem::path portable_folder(const std::filesystem::path& drive);
/// "<drive>/OrvaPortable/vault".
std::filesystem::path portable_vault_path(const std::filesystem::path& drive);
/// "<drive>/OrvaPortable/portable.ork".
std::filesystem::path portable_header_path(const std::filesystem::path& drive);

/// Argon2id of the passphrase with the slot's salt, then HKDF with "orva/portable-pass/v1" and
/// the drive id.
Result<Key32> portable_passphrase_key(std::string_view passphrase, const Salt16& salt, const DriveId& drive_id);
/// HKDF of the phone key with "orva/portable-phone/v1" and the drive id.
Key32 portable_phone_key(const Key32& phone_key, const DriveId& drive_id);

/// The passphrase slot: a fresh salt and the ark sealed under the passphrase key. `Rejected` for
/// a passphrase of fewer than 10 characters.
Result<Bytes> make_passphrase_slot(const Key32& ark, std::string_view passphrase, const DriveId& drive_id);

/// Makes a new, empty Portable on the drive. The header is written last, so a drive whose making
/// failed has none, and a later making starts afresh.
Result<UnlockedPortable> create_portable_drive(const std::filesystem::path& drive,
                                               std::optional<std::string_view> passphrase,
                                               const std::optional<Key32>& phone_key, FileOps& ops = posix_file_ops());

Result<UnlockedPortable> unlock_portable_with_passphrase(const std::filesystem::path& drive,
                                                         std::string_view passphrase, FileOps& ops = posix_file_ops());
Result<UnlockedPortable> unlock_portable_with_phone(const std::filesystem::path& drive, const Key32& phone_key,
                                                    FileOps& ops = posix_file_ops());

/// The header's bytes checked and split; `Format` when malformed.
Result<PortableHeader> parse_portable_header(ByteView bytes);
/// The header's bytes; `Format` for a slot the reader would refuse.
Result<Bytes> encode_portable_header(const PortableHeader& header);

/// `Rejected` "there is no Orva Portable on this drive" when the header cannot be read or is not
/// a plain file; `Format` when it is malformed, a file too long to be a header included.
Result<PortableHeader> read_portable_header(const std::filesystem::path& drive, FileOps& ops = posix_file_ops());
/// Replaces the header through "portable.ork.tmp", flushed before and after the rename.
Status write_portable_header(const std::filesystem::path& drive, const PortableHeader& header,
                             FileOps& ops = posix_file_ops());

/// The drive id in hex, or nothing when there is no readable, well-formed header.
std::optional<std::string> portable_drive_id(const std::filesystem::path& drive, FileOps& ops = posix_file_ops());
/// Which slots the header has, or nothing when there is no readable, well-formed header.
std::optional<PortableUnlockMethods> portable_unlock_methods(const std::filesystem::path& drive,
                                                             FileOps& ops = posix_file_ops());

/// The phone's key item for a drive; `Format` when the id is not 32 lowercase hex digits.
Result<PortablePhoneItem> portable_phone_record(std::string_view drive_id_hex, const Key32& phone_key);
/// The phone key in a record, or nothing when the id, length, magic or stored id is not right.
std::optional<Key32> read_portable_phone_record(std::string_view drive_id_hex, ByteView record);

}  // namespace orva::core
