/*
 * Seals chosen Wallet items into a file for one computer and opens it again while it is fresh. The
 * file is a plain header followed by a sealed box; the header supplies the id, times, flags and
 * optional salt that both directions need to derive the same file key. Sealing and opening both
 * pass the header bytes to the cipher along with the box, so the two must agree on them exactly.
 * The rule on which items may be kept is applied when writing and again when reading.
 */
#include "wallet/hostcache.hpp"

#include <cstring>

#include "wallet/id_key_record.hpp"
#include "base/bytes.hpp"
#include "base/relay_address.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kFileMagic = "ORHC1";
constexpr std::string_view kKeyMagic = "ORHK1";
constexpr std::string_view kIdLabel = "orva/host-cache-id/v1";
constexpr std::string_view kFileKeyLabel = "orva/host-cache/v1";
constexpr std::string_view kItemPrefix = "cache/";
// 5 bytes of magic, 16 of id, 8 each for the two times and 1 of flags make 38; a passphrase salt
// raises it to 54.
constexpr std::size_t kHeaderSize = 38;

/// The header fields of a copy that passed the structural checks.
struct ParsedHeader {
    HostCacheId id{};
    std::uint64_t created = 0;
    std::uint64_t expires = 0;
    std::uint8_t flags = 0;
    Salt16 salt{};
    std::size_t size = kHeaderSize;
};

// Stops at the largest value instead of wrapping, so a huge creation time cannot give an expiry in
// the past.
std::uint64_t expiry_of(std::uint64_t created) {
    return created > UINT64_MAX - kHostCacheLifetime ? UINT64_MAX : created + kHostCacheLifetime;
}

Result<ParsedHeader> parse_header(ByteView file) {
    if (file.size() < kMinHostCacheFile || file.size() > kMaxHostCacheFile) return fail(CoreError::format());
    ByteReader in(file);
    ORVA_TRY(in.expect(kFileMagic));
    ParsedHeader header;
    header.id = ORVA_TRY(in.array<16>());
    header.created = ORVA_TRY(in.u64());
    header.expires = ORVA_TRY(in.u64());
    header.flags = ORVA_TRY(in.u8());
    // Bit 1 marks a passphrase and bit 2 kept sign-ins, so 3 is the highest value. The expiry must
    // follow from the creation time, so a header cannot claim a longer life.
    if (header.flags > 3 || header.expires != expiry_of(header.created)) return fail(CoreError::format());
    if (header.flags & 1) header.salt = ORVA_TRY(in.array<16>());
    // 38 or 54: where the sealed box begins.
    header.size = in.position();
    return header;
}

}  // namespace

// Reads a u16 count, then for each item a u32 id, a u8 class, a name with a u16 length and data
// with a u32 length. One bad item refuses the whole payload.
Result<std::vector<CacheItem>> decode_host_cache_payload(ByteView payload, bool keep_logins) {
    if (payload.size() < 2 || payload.size() > kMaxHostCachePayload) return fail(CoreError::format());
    ByteReader in(payload);
    auto count = ORVA_TRY(in.u16());
    if (count > kMaxHostCacheItems) return fail(CoreError::format());
    std::vector<CacheItem> items;
    for (std::size_t i = 0; i < count; ++i) {
        CacheItem item;
        item.item_id = ORVA_TRY(in.u32());
        item.item_class = ORVA_TRY(in.u8());
        item.name.assign(ORVA_TRY(in.text16(UINT16_MAX)));
        if (!may_keep_on_computer(item.name, keep_logins)) return fail(CoreError::format());
        auto data_length = ORVA_TRY(in.u32());
        auto data = ORVA_TRY(in.view(data_length));
        item.data.assign(data.begin(), data.end());
        items.push_back(std::move(item));
    }
    // Bytes left over after the counted items make the payload malformed.
    if (!in.at_end()) return fail(CoreError::format());
    return items;
}

HostCacheId host_cache_id(const PublicKey32& link_public_key) {
    // The label keeps this hash apart from other hashes of the same public key.
    Bytes message = to_bytes(kIdLabel);
    put_bytes(message, link_public_key);
    auto digest = sha256(message);
    HostCacheId id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

std::string host_cache_item_name(const PublicKey32& link_public_key) {
    return std::string(kItemPrefix) + hex_lower(host_cache_id(link_public_key));
}

NewHostCacheKey new_host_cache_key(const PublicKey32& link_public_key, std::uint64_t now) {
    auto id = host_cache_id(link_public_key);
    NewHostCacheKey out;
    out.id_hex = hex_lower(id);
    out.item_name = std::string(kItemPrefix) + out.id_hex;
    Bytes created;
    put_u64(created, now);
    // The record is 61 bytes: 5 of magic, 16 of id, 32 of key and 8 of creation time, the size the
    // reader demands.
    out.record = encode_id_key_record(kKeyMagic, id, random_key32(), created);
    return out;
}

std::optional<Key32> read_host_cache_key_record(std::string_view id_hex, ByteView record) {
    return decode_id_key_record(kKeyMagic, id_hex, record, kHostCacheKeyRecordSize);
}

bool may_keep_on_computer(std::string_view name, bool keep_logins) {
    if (name.size() < 7 || !name.starts_with("wallet/")) return false;
    if (name == "wallet/notes") return false;
    // Sign-ins depend on the caller's choice; when a copy is opened, that choice comes from its
    // flags.
    if (name == "wallet/logins") return keep_logins;
    return true;
}

Result<Key32> host_cache_file_key(const Key32& cache_key, const HostCacheId& id,
                                  std::optional<std::pair<std::string_view, Salt16>> passphrase) {
    // The input is the cache key alone, or the cache key followed by the passphrase hash, so with
    // a passphrase neither is enough by itself.
    SecretBytes ikm(cache_key.data(), cache_key.data() + cache_key.size());
    if (passphrase) {
        auto hash = ORVA_TRY(argon2id_hash_32(as_bytes(passphrase->first), passphrase->second));
        put_bytes(ikm, hash.view());
    }
    Bytes info = to_bytes(kFileKeyLabel);
    // Binds the key to the id, so the same cache key gives a different file key under another id.
    put_bytes(info, id);
    return hkdf_sha256_32(ikm, std::nullopt, info);
}

Result<Bytes> seal_host_cache(std::string_view id_hex, const Key32& cache_key,
                              std::optional<std::string_view> passphrase, const std::vector<CacheItem>& items,
                              bool keep_logins, std::uint64_t now) {
    auto id = parse_hex_id(id_hex);
    if (!id) return fail(CoreError::format());
    if (passphrase && passphrase->size() < 10)
        return fail(CoreError::rejected("use at least 10 characters for the passphrase"));
    if (items.size() > kMaxHostCacheItems)
        return fail(CoreError::rejected("only Wallet items can be kept on a computer"));
    for (const auto& item : items) {
        if (!may_keep_on_computer(item.name, keep_logins))
            return fail(CoreError::rejected("only Wallet items can be kept on a computer"));
    }
    // Starts with the 2-byte count; each item adds 4 + 1 + 2 + 4 = 11 bytes besides its name and
    // data. One "wallet/logins" item with 100 bytes of data gives 2 + 11 + 13 + 100 = 126.
    std::size_t payload_size = 2;
    for (const auto& item : items) {
        // The reader takes back only what its u16 name length and UTF-8 check allow.
        if (item.name.size() > UINT16_MAX || !is_valid_utf8(item.name)) return fail(CoreError::format());
        payload_size += 11 + item.name.size() + item.data.size();
    }
    // This limit also keeps each data length within the u32 written below.
    if (payload_size > kMaxHostCachePayload) return fail(CoreError::rejected("too much to keep on a computer"));

    SecretBytes payload;
    // Reserving the full size first spares the appends from moving secret bytes to a larger
    // buffer.
    payload.reserve(payload_size);
    put_u16(payload, static_cast<std::uint16_t>(items.size()));
    for (const auto& item : items) {
        put_u32(payload, item.item_id);
        put_u8(payload, item.item_class);
        put_bytes16(payload, as_bytes(item.name));
        put_u32(payload, static_cast<std::uint32_t>(item.data.size()));
        put_bytes(payload, item.data);
    }

    Bytes file;
    put_text(file, kFileMagic);
    put_bytes(file, *id);
    put_u64(file, now);
    put_u64(file, expiry_of(now));
    put_u8(file, static_cast<std::uint8_t>((passphrase ? 1 : 0) + (keep_logins ? 2 : 0)));
    std::optional<std::pair<std::string_view, Salt16>> with_salt;
    if (passphrase) {
        // Each copy gets a new salt, stored in the header because opening needs it to repeat the
        // hash.
        Salt16 salt{};
        random_bytes(salt);
        put_bytes(file, salt);
        with_salt.emplace(*passphrase, salt);
    }
    auto key = ORVA_TRY(host_cache_file_key(cache_key, *id, with_salt));
    // The header must be complete here: unsealing passes the same bytes, everything before the
    // box, and the box is appended only afterwards.
    auto box = ORVA_TRY(seal(key, payload, file));
    put_bytes(file, box);
    return file;
}

Result<std::vector<CacheItem>> unseal_host_cache(ByteView file, const Key32& cache_key,
                                                 std::optional<std::string_view> passphrase, std::uint64_t now) {
    auto header = ORVA_TRY(parse_header(file));
    // The expiry second itself is too late, and a creation time may lie up to 300 seconds ahead to
    // allow for clock differences. A copy made at 1000000 opens from 999700 to 1604799. The
    // subtraction runs only when created is greater than now, so it cannot wrap.
    bool fresh = now < header.expires && (header.created <= now || header.created - now <= kHostCacheClockSlack);
    if (!fresh) return fail(CoreError::rejected("the copy on this computer has expired"));
    bool needs_passphrase = (header.flags & 1) != 0;
    if (needs_passphrase && !passphrase)
        return fail(CoreError::rejected("the copy on this computer needs its passphrase"));
    std::optional<std::pair<std::string_view, Salt16>> with_salt;
    // A passphrase given for a copy that has none is ignored.
    if (needs_passphrase) with_salt.emplace(*passphrase, header.salt);
    auto key = ORVA_TRY(host_cache_file_key(cache_key, header.id, with_salt));
    auto payload = open_sealed(key, file.subspan(header.size), file.first(header.size));
    if (!payload) {
        // A wrong passphrase gives a wrong key, which looks the same as altered bytes, so the
        // message names both.
        if (needs_passphrase) return fail(CoreError::rejected("the passphrase is not right, or the copy was changed"));
        return fail(CoreError::rejected("the copy on this computer was changed"));
    }
    return decode_host_cache_payload(*payload, (header.flags & 2) != 0);
}

// No key is used, so these fields are only what the file claims until unseal_host_cache opens it.
Result<HostCacheHeader> peek_host_cache(ByteView file) {
    auto parsed = ORVA_TRY(parse_header(file));
    return HostCacheHeader{hex_lower(parsed.id), parsed.created, parsed.expires, (parsed.flags & 1) != 0,
                           (parsed.flags & 2) != 0};
}

}  // namespace orva::core
