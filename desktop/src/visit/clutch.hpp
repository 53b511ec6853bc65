// The clutch: the folder of egg files that keeps changes sealed while the link was lost, until
// they hatch into the Wallet or their lifetime ends.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "link/messages.hpp"
#include "base/secret.hpp"

namespace orva::desktop {

/// The smallest and the largest egg file, and what all egg files of the clutch may hold.
inline constexpr std::uint64_t kMinCrumbBytes = 176;
inline constexpr std::uint64_t kMaxCrumbBytes = 16'777'216;
inline constexpr std::uint64_t kClutchLimitBytes = 5'242'880;
/// The egg header read back from each file: device id, sequence, issue and expiry times.
inline constexpr std::size_t kCrumbHeaderBytes = 40;

/// A short hash of the Wallet key an egg was sealed to, kept in the egg's file name so that eggs
/// are offered only to the Wallet that can open them.
using EggKeyTag = std::array<std::uint8_t, 8>;

/// The tag of a Wallet's X25519 key: the first 8 bytes of SHA-256 over a fixed label and the key.
EggKeyTag egg_key_tag(const core::PublicKey32& wallet_key);

/// The clutch folder.
struct Clutch {
    std::filesystem::path folder;
};

/// One egg file as listed.
struct ClutchEntry {
    std::filesystem::path path;
    core::DeviceId device_id{};
    std::uint64_t sequence = 0;
    /// Unix seconds; compared as a signed number.
    std::uint64_t expires = 0;
    std::uint64_t size = 0;
    /// The Wallet key's tag from the file name; none for a file whose name does not carry one or
    /// does not match its header.
    std::optional<EggKeyTag> key_tag;
};

/// "crumbs" in the data folder, the data folder and the clutch both made private to the user
/// (`make_private_folder`, missing parents made); `Rejected` "no data folder is known" without
/// one, or the refusal of a folder that is not Orva's alone.
core::Result<Clutch> clutch_folder();

/// The file name of an egg: device id in lowercase hex, "-", the sequence as 20 decimal digits,
/// "-", the key tag in hex, ".crumb".
std::string crumb_file_name(const core::DeviceId& device_id, std::uint64_t sequence, const EggKeyTag& tag);

/// Stores the egg under the name its header and the Wallet key give, through a flushed ".tmp"
/// sibling; none on success, or "not a crumb", "crumb storage is full" (all egg files above
/// 5 MiB with this one) or "could not save the crumb" (nothing of the new file is left).
std::optional<std::string> save_crumb(const Clutch& clutch, core::ByteView egg, const core::PublicKey32& wallet_key);

/// The egg files, earliest expiry first (ties by device id and sequence). Leftover ".tmp" files
/// and egg files of an impossible size are wiped first; a file that cannot be opened or read
/// just now is skipped and kept for the next time.
std::vector<ClutchEntry> list_crumbs(const Clutch& clutch);

/// The eggs to offer a Wallet at a connection: those sealed to `wallet_key` by another device
/// identity than `current`, in device id then sequence order, the order they were made in.
std::vector<ClutchEntry> crumbs_to_deliver(const Clutch& clutch, const core::PublicKey32& wallet_key,
                                           const core::DeviceId& current);

/// Wipes every egg whose expiry is at or before `now` (Unix seconds, compared as signed
/// numbers); returns how many, failed deletions included.
std::size_t prune_crumbs(const Clutch& clutch, std::uint64_t now);

/// Wipes the egg file of that device id and sequence; the not-found error when there is none,
/// else the error of a deletion that failed.
std::error_code delete_crumb(const Clutch& clutch, const core::DeviceId& device_id, std::uint64_t sequence);

}  // namespace orva::desktop
