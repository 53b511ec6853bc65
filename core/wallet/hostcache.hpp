// The host cache: a computer's encrypted copy of some Wallet items ("ORHC1"), kept for at most
// 7 days and opened only with a cache key the phone holds in the Wallet item "cache/<id>"
// ("ORHK1"), plus a passphrase when the owner chose one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "crypto/passphrase_hash.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::uint64_t kHostCacheLifetime = 604800;
inline constexpr std::uint64_t kHostCacheClockSlack = 300;
inline constexpr std::size_t kHostCacheKeyRecordSize = 61;
inline constexpr std::size_t kMinHostCacheFile = 38;
inline constexpr std::size_t kMaxHostCacheFile = 8'392'704;
inline constexpr std::size_t kMaxHostCachePayload = 8'388'608;
inline constexpr std::size_t kMaxHostCacheItems = 64;

using HostCacheId = std::array<std::uint8_t, 16>;

/// The first 16 bytes of SHA-256 of "orva/host-cache-id/v1" and the computer's link public key.
HostCacheId host_cache_id(const PublicKey32& link_public_key);

/// "cache/" and the id's 32 lowercase hex digits.
std::string host_cache_item_name(const PublicKey32& link_public_key);

/// A new cache key item: its id in hex, its name and its 61-byte "ORHK1" record.
struct NewHostCacheKey {
    std::string id_hex;
    std::string item_name;
    SecretBytes record;
};
NewHostCacheKey new_host_cache_key(const PublicKey32& link_public_key, std::uint64_t now);

/// The cache key in a key record, or nothing when the id text, the length, the magic or the
/// stored id is not right.
std::optional<Key32> read_host_cache_key_record(std::string_view id_hex, ByteView record);

/// One Wallet item inside a copy.
struct CacheItem {
    std::string name;
    SecretBytes data;
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
};

/// What a copy tells without its key.
struct HostCacheHeader {
    std::string id;
    std::uint64_t created = 0;
    std::uint64_t expires = 0;
    bool has_passphrase = false;
    bool has_logins = false;
};

/// Only "wallet/" items other than the notes, and the sign-ins only when they are kept.
bool may_keep_on_computer(std::string_view name, bool keep_logins);

/// HKDF of the cache key (and, with a passphrase, its Argon2id hash under the salt).
Result<Key32> host_cache_file_key(const Key32& cache_key, const HostCacheId& id,
                                  std::optional<std::pair<std::string_view, Salt16>> passphrase);

/// The bytes of a new copy of `items`, valid for 7 days from `now`.
Result<Bytes> seal_host_cache(std::string_view id_hex, const Key32& cache_key,
                              std::optional<std::string_view> passphrase, const std::vector<CacheItem>& items,
                              bool keep_logins, std::uint64_t now);

/// The items of a copy, refused when it has expired, needs a passphrase or was changed.
Result<std::vector<CacheItem>> unseal_host_cache(ByteView file, const Key32& cache_key,
                                                 std::optional<std::string_view> passphrase, std::uint64_t now);

/// The items of an opened copy's payload; `Format` for anything but a well-formed payload of
/// items that may be kept (sign-ins only with `keep_logins`).
Result<std::vector<CacheItem>> decode_host_cache_payload(ByteView payload, bool keep_logins);

/// The header of a copy; `Format` when it is malformed.
Result<HostCacheHeader> peek_host_cache(ByteView file);

}  // namespace orva::core
