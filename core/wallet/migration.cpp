/*
 * Turns a single-file Wallet into a Vault folder and then opens it. The old file is parsed into
 * entries, each is opened under the Wallet key and put into a Vault built beside it, and two
 * renames swap the folder in. What stands at the path and at the "v1old" sibling is the only
 * record of progress, so open_wallet_migrating decides from those two what is left to do.
 */
#include "wallet/migration.hpp"

#include "crypto/keys.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "ORVT1";

// Only the last extension is replaced, so the result stays in the same folder as the Wallet and
// the renames never cross to another file system by way of the path.
fs::path with_extension(const fs::path& path, std::string_view extension) {
    auto out = path;
    out.replace_extension(extension);
    return out;
}

/// Steps 2 to 7 of a conversion: a new Vault in `building` holding every entry of `old_file`.
Status convert(FileOps& ops, const fs::path& old_file, const fs::path& building, const WalletKey& key) {
    auto vault = ORVA_TRY(vault_open(building, key, ops));
    // The parsed entries are views into this buffer, so it has to outlive the loop below.
    auto bytes = ORVA_TRY(ops.read_file(old_file));
    if (!bytes) return fail(CoreError::io());
    auto entries = ORVA_TRY(parse_single_file_wallet(*bytes));
    for (const auto& entry : entries) {
        auto item = ORVA_TRY(open_single_file_entry(key, entry));
        ORVA_TRY(vault_put(vault, key, entry.id, entry.item_class, item.name, item.data));
    }
    // Reached only when every entry has been opened and put; one bad entry fails the whole
    // conversion, and the caller then drops the folder.
    return vault_save(vault, key);
}

}  // namespace

Result<std::vector<SingleFileEntry>> parse_single_file_wallet(ByteView bytes) {
    ByteReader in(bytes);
    ORVA_TRY(in.expect(kMagic));
    auto count = ORVA_TRY(in.u32());
    // Refuses an absurd count before the loop starts. Nothing is reserved from the count, so a
    // file that promises more entries than it holds simply fails when the reader runs out of
    // bytes.
    if (count > kMaxVaultItems) return fail(CoreError::format());
    std::vector<SingleFileEntry> entries;
    // A box is a 32-bit length followed by that many bytes, returned as a view and not copied.
    auto take_box = [&]() -> Result<ByteView> {
        auto length = ORVA_TRY(in.u32());
        return in.view(length);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        SingleFileEntry entry;
        entry.id = ORVA_TRY(in.u32());
        entry.item_class = ORVA_TRY(in.u8());
        entry.wrapped_key = ORVA_TRY(take_box());
        entry.sealed_data = ORVA_TRY(take_box());
        entries.push_back(entry);
    }
    return entries;
}

Result<SingleFileItem> open_single_file_entry(const WalletKey& key, const SingleFileEntry& entry) {
    // The id and class are stored in the clear but passed as associated data, so their order and
    // widths here must match what the entry was sealed with.
    Bytes ad;
    put_u32(ad, entry.id);
    put_u8(ad, entry.item_class);
    auto plain = ORVA_TRY(open_with_dek(key, ad, entry.wrapped_key, entry.sealed_data));
    ByteReader in(plain);
    SingleFileItem item;
    item.name.assign(ORVA_TRY(in.text16(UINT16_MAX)));
    // The name carries its own length, so whatever follows it is the content, possibly nothing.
    auto data = in.rest();
    item.data.assign(data.begin(), data.end());
    return item;
}

fs::path migration_building_path(const fs::path& wallet_path) { return with_extension(wallet_path, "v2tmp"); }
fs::path migration_old_path(const fs::path& wallet_path) { return with_extension(wallet_path, "v1old"); }

Result<Vault> open_wallet_migrating(const fs::path& path, const WalletKey& key, FileOps& ops) {
    const auto building = migration_building_path(path);
    const auto old_file = migration_old_path(path);
    const auto parent = parent_folder(path);

    // Runs at most one extra round in the usual recovery: restoring the old file makes the path a
    // plain file again, which the next round converts.
    for (;;) {
        auto kind = ORVA_TRY(ops.kind(path));
        if (kind == FileKind::File) {
            (void)ops.remove_all(building);
            // Until this succeeds the old file is untouched, so a failure only costs the
            // half-built folder and the error reaches the caller.
            if (auto converted = convert(ops, path, building, key); !converted) {
                (void)ops.remove_all(building);
                return fail(converted.error());
            }
            // The old file must step aside first, because a folder cannot be renamed over a file.
            // A crash right after this line leaves the path missing and the old file under its
            // sibling name, the case handled below.
            ORVA_TRY(ops.rename(path, old_file));
            ORVA_TRY(ops.rename(building, path));
            // Both renames reach the disk before the old file may go.
            ORVA_TRY(ops.sync_folder(parent));
            break;
        }
        if (kind == FileKind::Missing && ORVA_TRY(ops.kind(old_file)) == FileKind::File) {
            // A crash came between the two renames: put the old file back and convert anew.
            ORVA_TRY(ops.rename(old_file, path));
            continue;
        }
        break;
    }
    // Also catches a crash after the second rename, when the old file was left behind. It goes
    // only once a folder stands at the path; a failed removal is ignored, and the next open tries
    // again.
    if (ORVA_TRY(ops.kind(old_file)) == FileKind::File && ORVA_TRY(ops.kind(path)) == FileKind::Folder)
        (void)ops.remove_file(old_file);
    return vault_open(path, key, ops);
}

}  // namespace orva::core
