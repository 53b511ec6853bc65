/*
 * Makes, reads and unlocks a Portable drive. One random ark encrypts the drive's vault and is
 * sealed separately into each slot of the header, so either slot leads to the same key. Both
 * unlock functions read the header, derive the slot's key from the passphrase or phone key
 * together with the drive id, and unwrap the ark; they do not open the vault. Creation writes the
 * header last, since its presence is what marks a drive as a Portable.
 */
#include "wallet/portable.hpp"

#include <cstring>

#include "wallet/id_key_record.hpp"
#include "crypto/keys.hpp"
#include "base/bytes.hpp"
#include "base/relay_address.hpp"
#include "base/text.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeaderMagic = "ORPK1";
constexpr std::string_view kPhoneMagic = "ORPP1";
// Passed as associated data when the ark is sealed, while the two labels below go into key
// derivation. Changing any of them makes existing slots impossible to open.
constexpr std::string_view kArkWrapLabel = "orva/ark-wrap/v1";
constexpr std::string_view kPassLabel = "orva/portable-pass/v1";
constexpr std::string_view kPhoneLabel = "orva/portable-phone/v1";
constexpr std::string_view kItemPrefix = "portable/";
constexpr std::size_t kSaltSize = 16;

// The id has a fixed length of 16 bytes at the end, so different labels or drives never give the
// same bytes. This makes one phone key yield a different slot key on each drive.
Bytes label_and_id(std::string_view label, const DriveId& drive_id) {
    Bytes info = to_bytes(label);
    put_bytes(info, drive_id);
    return info;
}

/// Unicode scalar values of UTF-8 text; the byte count of anything else.
std::size_t character_count(std::string_view text) {
    // Decoding below relies on valid text to move forward by whole characters, so anything else is
    // counted by bytes.
    if (!is_valid_utf8(text)) return text.size();
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); at += decode_utf8_char(text, at).length) ++chars;
    return chars;
}

bool slot_length_ok(std::size_t length) { return length >= 1 && length <= kMaxPortableSlot; }

}  // namespace

fs::path portable_folder(const fs::path& drive) { return drive / "OrvaPortable"; }
fs::path portable_vault_path(const fs::path& drive) { return portable_folder(drive) / "vault"; }
fs::path portable_header_path(const fs::path& drive) { return portable_folder(drive) / "portable.ork"; }

Result<Key32> portable_passphrase_key(std::string_view passphrase, const Salt16& salt, const DriveId& drive_id) {
    auto hash = ORVA_TRY(argon2id_hash_32(as_bytes(passphrase), salt));
    // The second derivation binds the slow hash to this purpose and this drive; the salt alone
    // does not name the drive.
    return hkdf_sha256_32(hash.view(), std::nullopt, label_and_id(kPassLabel, drive_id));
}

Key32 portable_phone_key(const Key32& phone_key, const DriveId& drive_id) {
    return hkdf_sha256_32(phone_key.view(), std::nullopt, label_and_id(kPhoneLabel, drive_id));
}

Result<Bytes> make_passphrase_slot(const Key32& ark, std::string_view passphrase, const DriveId& drive_id) {
    // Counts characters, not bytes: ten times "é" is 20 bytes and passes, five times "é" is 10
    // bytes and does not. The minimum holds only when a slot is made; unlocking does not apply it.
    if (character_count(passphrase) < kMinPortablePassphraseChars)
        return fail(CoreError::rejected("use at least 10 characters for the drive's passphrase"));
    Salt16 salt{};
    random_bytes(salt);
    auto key = ORVA_TRY(portable_passphrase_key(passphrase, salt, drive_id));
    auto box = ORVA_TRY(seal(key, ark.view(), as_bytes(kArkWrapLabel)));
    Bytes slot;
    // The salt goes first and unsealed, because it is needed to derive the key that opens the
    // rest. The slot is 16 bytes of salt plus 32 + 40 of sealed ark, 88 in all.
    put_bytes(slot, salt);
    put_bytes(slot, box);
    return slot;
}

Result<PortableHeader> parse_portable_header(ByteView bytes) {
    // The smallest size is magic, drive id and flags, 5 + 16 + 1 = 22 bytes.
    if (bytes.size() < kMinPortableHeader || bytes.size() > kMaxPortableHeader) return fail(CoreError::format());
    ByteReader in(bytes);
    ORVA_TRY(in.expect(kHeaderMagic));
    PortableHeader header;
    header.drive_id = ORVA_TRY(in.array<16>());
    auto flags = ORVA_TRY(in.u8());
    // Bit 1 stands for the passphrase slot and bit 2 for the phone slot. Zero would be a drive
    // nothing can open, and any higher bit is unknown, so both are refused.
    if (flags < 1 || flags > 3) return fail(CoreError::format());
    auto take_slot = [&](std::size_t min) -> Result<Bytes> {
        auto slot = ORVA_TRY(in.view16(kMaxPortableSlot));
        if (slot.size() < min) return fail(CoreError::format());
        return Bytes(slot.begin(), slot.end());
    };
    // A passphrase slot holds its salt and a sealed box; either slot at least one byte.
    if (flags & 1) header.passphrase_slot = ORVA_TRY(take_slot(kSaltSize + 1));
    if (flags & 2) header.phone_slot = ORVA_TRY(take_slot(1));
    // Bytes after the last slot are refused, so a header has exactly one accepted length: with
    // both slots as made here, 22 + 2 + 88 + 2 + 72 = 186.
    if (!in.at_end()) return fail(CoreError::format());
    return header;
}

Result<Bytes> encode_portable_header(const PortableHeader& header) {
    // These checks mirror parse_portable_header, so that a header it would refuse is never
    // written.
    if (!header.passphrase_slot && !header.phone_slot) return fail(CoreError::format());
    if (header.passphrase_slot &&
        (!slot_length_ok(header.passphrase_slot->size()) || header.passphrase_slot->size() <= kSaltSize))
        return fail(CoreError::format());
    if (header.phone_slot && !slot_length_ok(header.phone_slot->size())) return fail(CoreError::format());
    Bytes bytes;
    put_text(bytes, kHeaderMagic);
    put_bytes(bytes, header.drive_id);
    put_u8(bytes, static_cast<std::uint8_t>((header.passphrase_slot ? 1 : 0) + (header.phone_slot ? 2 : 0)));
    // The passphrase slot comes first, as the parser expects; the flags tell which slots are there
    // but not their order.
    for (const auto* slot : {&header.passphrase_slot, &header.phone_slot}) {
        if (*slot) put_bytes16(bytes, **slot);
    }
    return bytes;
}

Result<PortableHeader> read_portable_header(const fs::path& drive, FileOps& ops) {
    // One answer for every failure to reach the file, so callers see a drive without a Portable
    // whether the header is missing, is not a plain file or cannot be read.
    const auto none = CoreError::rejected("there is no Orva Portable on this drive");
    auto path = portable_header_path(drive);
    // The drive comes from anyone: only a plain file is read (a link, pipe or device could point
    // anywhere or never end), and only once its length could be a header's.
    auto kind = ops.kind(path);
    if (!kind || *kind != FileKind::File) return fail(none);
    auto reader = ops.open_read(path);
    if (!reader) return fail(none);
    auto length = (*reader)->length();
    if (!length) return fail(none);
    // Checked before the buffer is allocated, so the length reported for the file cannot ask for
    // more than 4096 bytes.
    if (*length > kMaxPortableHeader) return fail(CoreError::format());
    Bytes bytes(static_cast<std::size_t>(*length));
    if (!(*reader)->read_at(0, bytes)) return fail(none);
    return parse_portable_header(bytes);
}

Status write_portable_header(const fs::path& drive, const PortableHeader& header, FileOps& ops) {
    // Encoding comes first, so a header that is refused leaves the one on the drive as it was.
    auto bytes = ORVA_TRY(encode_portable_header(header));
    // Written through "portable.ork.tmp".
    return replace_file_synced(ops, portable_header_path(drive), bytes, TempName::SuffixAdded);
}

Result<UnlockedPortable> create_portable_drive(const fs::path& drive, std::optional<std::string_view> passphrase,
                                               const std::optional<Key32>& phone_key, FileOps& ops) {
    if (!passphrase && !phone_key) return fail(CoreError::rejected("choose a passphrase, your phone, or both"));
    // Anything at the header's path blocks the making, a folder or a link included, and so does a
    // failure to look. An existing drive's vault is therefore not reached by the removal below.
    if (ORVA_TRY(ops.kind(portable_header_path(drive))) != FileKind::Missing)
        return fail(CoreError::rejected("this drive already has a Orva Portable"));

    PortableHeader header;
    Key32 ark = random_key32();
    random_bytes(header.drive_id);
    // Slots are made before the drive is written to, so a passphrase that is too short changes
    // nothing on it. The drive id must already be drawn, as it goes into both slot keys.
    if (passphrase) header.passphrase_slot = ORVA_TRY(make_passphrase_slot(ark, *passphrase, header.drive_id));
    if (phone_key) {
        Key32 slot_key = portable_phone_key(*phone_key, header.drive_id);
        header.phone_slot = ORVA_TRY(seal(slot_key, ark.view(), as_bytes(kArkWrapLabel)));
    }

    ORVA_TRY(make_folders_synced(ops, portable_folder(drive)));
    // Without a header nothing on the drive is a Portable yet: a vault left by a making that
    // failed is sealed under another ark and must go before the new one is made.
    ORVA_TRY(ops.remove_all(portable_vault_path(drive)));
    auto vault = ORVA_TRY(vault_open(portable_vault_path(drive), ark, ops));
    // The empty vault is saved before the header is written. The other way round, a crash in
    // between would leave a header whose ark has no vault behind it.
    ORVA_TRY(vault_save(vault, ark));
    ORVA_TRY(write_portable_header(drive, header, ops));
    return UnlockedPortable{hex_lower(header.drive_id), std::move(ark)};
}

Result<UnlockedPortable> unlock_portable_with_passphrase(const fs::path& drive, std::string_view passphrase,
                                                         FileOps& ops) {
    auto header = ORVA_TRY(read_portable_header(drive, ops));
    if (!header.passphrase_slot) return fail(CoreError::rejected("this drive does not open with a passphrase"));
    const Bytes& slot = *header.passphrase_slot;
    Salt16 salt{};
    // The parser has made sure that the slot is longer than the salt.
    std::memcpy(salt.data(), slot.data(), salt.size());
    auto key = ORVA_TRY(portable_passphrase_key(passphrase, salt, header.drive_id));
    auto ark = unwrap_ark(ByteView(slot).subspan(kSaltSize), key);
    // Any failure to unwrap is reported as a wrong passphrase, so a damaged slot gives the same
    // message.
    if (!ark) return fail(CoreError::rejected("the passphrase is not right"));
    return UnlockedPortable{hex_lower(header.drive_id), std::move(*ark)};
}

Result<UnlockedPortable> unlock_portable_with_phone(const fs::path& drive, const Key32& phone_key, FileOps& ops) {
    auto header = ORVA_TRY(read_portable_header(drive, ops));
    if (!header.phone_slot) return fail(CoreError::rejected("this drive does not open with your phone"));
    // Must be derived with the id from this drive's header, as in create_portable_drive; the phone
    // key itself does not open the slot.
    Key32 key = portable_phone_key(phone_key, header.drive_id);
    auto ark = unwrap_ark(*header.phone_slot, key);
    if (!ark) return fail(CoreError::rejected("this phone cannot open this drive"));
    return UnlockedPortable{hex_lower(header.drive_id), std::move(*ark)};
}

std::optional<std::string> portable_drive_id(const fs::path& drive, FileOps& ops) {
    auto header = read_portable_header(drive, ops);
    // The reason is dropped: a missing header and a malformed one both give nothing. Callers that
    // must tell them apart use read_portable_header.
    if (!header) return std::nullopt;
    return hex_lower(header->drive_id);
}

std::optional<PortableUnlockMethods> portable_unlock_methods(const fs::path& drive, FileOps& ops) {
    auto header = read_portable_header(drive, ops);
    if (!header) return std::nullopt;
    return PortableUnlockMethods{header->passphrase_slot.has_value(), header->phone_slot.has_value()};
}

Result<PortablePhoneItem> portable_phone_record(std::string_view drive_id_hex, const Key32& phone_key) {
    // Checked before the text becomes part of the item name, so the name holds the same id as the
    // record.
    auto id = parse_hex_id(drive_id_hex);
    if (!id) return fail(CoreError::format());
    return PortablePhoneItem{std::string(kItemPrefix) + std::string(drive_id_hex),
                             encode_id_key_record(kPhoneMagic, *id, phone_key, {})};
}

std::optional<Key32> read_portable_phone_record(std::string_view drive_id_hex, ByteView record) {
    return decode_id_key_record(kPhoneMagic, drive_id_hex, record, kPortablePhoneRecordSize);
}

}  // namespace orva::core
