// What names a meeting at the owner's relay and what signs the phone's requests there: the
// phone's home id, the account key's hash in the request path, the canonical text of a request
// and the four "x-orva-*" headers that carry its Ed25519 signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/relay_address.hpp"
#include "base/secret.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

/// The meeting id of a phone's home: the first 16 bytes of SHA-256 over "orva/relay-home/v1" and
/// the phone's static link public key. The computer that remembers the phone names the same.
RelayId relay_home_id(const PublicKey32& static_link_key);

/// The 32 lowercase hex digits of a meeting id as written in a request path.
std::string relay_id_hex(const RelayId& id);

/// The account's name in a signed path: lowercase hex of the first 16 bytes of SHA-256 over the
/// account's public key.
std::string relay_key_hash(const PublicKey32& account_key);

/// The text a request signature covers: "orva-cloud/v1", the method, the path, the time in
/// decimal, the nonce and the hex SHA-256 of the body, joined by line feeds (none at the end).
std::string relay_canonical_text(std::string_view method, std::string_view path, ByteView body, std::uint64_t time,
                                 std::string_view nonce);

struct RelayHeader {
    std::string_view name;
    std::string value;
};

/// "x-orva-key" (hex public key), "x-orva-time" (decimal), "x-orva-nonce" (as given) and
/// "x-orva-sig" (hex Ed25519 signature of the canonical text), in that order.
std::array<RelayHeader, 4> sign_relay_request(const Ed25519SigningKey& account_key, std::string_view method,
                                              std::string_view path, ByteView body, std::uint64_t time,
                                              std::string_view nonce);

}  // namespace orva::core
