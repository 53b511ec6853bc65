// Opening a Wallet by its path, first turning the older single-file form ("ORVT1") into a Vault
// folder at the same path. The conversion works in two siblings of the path and is ordered so
// that a crash at any moment leaves the old file or the new folder, and the next open finishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "base/secret.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// One entry of a single-file Wallet, still sealed.
struct SingleFileEntry {
    std::uint32_t id = 0;
    ItemClass item_class = 0;
    ByteView wrapped_key;
    ByteView sealed_data;
};

/// The entries of a single-file Wallet, pointing into `bytes`; `Format` when it is malformed.
/// Bytes after the last entry are ignored.
Result<std::vector<SingleFileEntry>> parse_single_file_wallet(ByteView bytes);

/// An opened entry: the item's name and content.
struct SingleFileItem {
    std::string name;
    SecretBytes data;
};

/// Opens one entry under the Wallet key.
Result<SingleFileItem> open_single_file_entry(const WalletKey& key, const SingleFileEntry& entry);

/// The folder a conversion is built in: the path with the extension "v2tmp".
std::filesystem::path migration_building_path(const std::filesystem::path& wallet_path);
/// Where the older file is kept between the two renames: the path with the extension "v1old".
std::filesystem::path migration_old_path(const std::filesystem::path& wallet_path);

/// Opens the Wallet at `path` as `vault_open` does, converting or recovering an older
/// single-file Wallet there first; with nothing at the path it creates an empty Wallet.
Result<Vault> open_wallet_migrating(const std::filesystem::path& path, const WalletKey& key,
                                    FileOps& ops = posix_file_ops());

}  // namespace orva::core
