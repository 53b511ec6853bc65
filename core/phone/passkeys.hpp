// The phone's software WebAuthn authenticator: ES256 passkeys kept in the Wallet item
// "phone/passkeys", the byte forms a site sees (authenticator data, COSE key, attestation object
// "none", DER signatures), and the helpers the computer's side uses around a passkey request
// (client data JSON, relying party id rules, reading back an attestation object).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "link/passkey_records.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kMaxPasskeys = 500;
inline constexpr std::size_t kCredentialIdSize = 16;
inline constexpr std::size_t kCoseKeySize = 77;
inline constexpr std::size_t kSpkiSize = 91;
inline constexpr std::string_view kPasskeyListItemName = "phone/passkeys";
inline constexpr std::uint8_t kPasskeyListClass = 2;

using CredentialId = std::array<std::uint8_t, kCredentialIdSize>;

/// One passkey of the phone. Nothing in it changes when the passkey is used.
struct StoredPasskey {
    std::string rp_id;
    Bytes user_handle;         // 1 to 64 bytes, as the site gave them
    std::string user_name;     // at most 256 bytes, no control characters
    std::string display_name;  // at most 256 bytes, no control characters
    CredentialId credential_id{};
    Key32 private_key;          // P-256 scalar, big-endian
    std::uint64_t created = 0;  // Unix seconds
};

/// The passkeys in the order they were made.
using PasskeyList = std::vector<StoredPasskey>;

/// A response that is not a success: the status and kind with a zero credential id and nothing
/// else.
PasskeyResponseRecord failed_passkey_response(std::uint8_t status, std::uint8_t kind);

/// True when the name is a public suffix ("com", "co.uk", "github.io") by the system's
/// public-suffix list; every name counts as one when no list can be loaded.
bool is_public_suffix(std::string_view name);

/// Whether a page on `host` may use `rp_id`: the id is valid, is not a public suffix, and equals
/// the host, or the host ends with "." and the id and the id itself holds a ".".
bool rp_id_matches_origin(std::string_view rp_id, std::string_view host);

/// {"type":"webauthn.create"|"webauthn.get","challenge":…,"origin":…,"crossOrigin":false} with
/// the challenge and the origin put in exactly as given.
std::string client_data_json(bool create, std::string_view challenge, std::string_view origin);

/// SHA-256 of the bytes (the client data hash of a request).
std::array<std::uint8_t, 32> sha256_digest(ByteView bytes);

/// Appends `bytes` to `out` as a CBOR byte string (definite length, at most 65,535 bytes).
void cbor_bytes_header(Bytes& out, ByteView bytes);

/// The 77-byte COSE EC2 key (ES256, P-256) of a public point.
std::array<std::uint8_t, kCoseKeySize> cose_ec2_key(const std::array<std::uint8_t, 32>& x,
                                                    const std::array<std::uint8_t, 32>& y);

/// The credential a creation attaches to its authenticator data.
struct AttestedCredential {
    CredentialId credential_id{};
    std::array<std::uint8_t, 32> x{};
    std::array<std::uint8_t, 32> y{};
};

/// SHA-256 of the rp id, the flags (0x5D with a credential, else 0x1D), a zero counter and, with a
/// credential, the zero AAGUID, the id's length and id, and the COSE key: 148 or 37 bytes.
Bytes authenticator_data(std::string_view rp_id, const std::optional<AttestedCredential>& credential = std::nullopt);

/// The CBOR attestation object {"fmt":"none","attStmt":{},"authData":…} around `auth_data`.
Bytes attestation_object(ByteView auth_data);

/// The bytes of the "authData" byte string of an attestation object, which must end the object.
std::optional<Bytes> find_auth_data(ByteView attestation_object);

/// The DER SubjectPublicKeyInfo (91 bytes) of the EC2 key that ends the authenticator data of an
/// attestation object, or none.
std::optional<std::array<std::uint8_t, kSpkiSize>> spki_from_cose_key(ByteView attestation_object);

/// ECDSA P-256 over SHA-256 of `message` with an RFC 6979 deterministic nonce, DER-encoded (at most
/// 72 bytes). `Crypto` when the library refuses.
Result<Bytes> es256_sign(const P256SigningKey& key, ByteView message);

/// The "ORPA1" record of the list. `Rejected` "too many passkeys" above 500; `Format` for an entry
/// that the decoder would refuse. The bytes hold private keys and wipe themselves.
Result<SecretBytes> encode_passkey_list(const PasskeyList& list);

/// Reads an "ORPA1" record; `Crypto` for a private key that is not a valid scalar, `Format` for
/// anything else that is wrong.
Result<PasskeyList> decode_passkey_list(ByteView record);

/// Positions, in list order, of the passkeys of `rp_id` whose credential id is one of `allowed`
/// (every passkey of the site when `allowed` is empty; an id that is not 16 bytes matches none).
std::vector<std::size_t> matching_passkeys(const PasskeyList& list, std::string_view rp_id,
                                           std::span<const Bytes> allowed);

/// The JSON-quoted user names of the passkeys at `positions`, in that order.
std::vector<std::string> collect_account_names(const PasskeyList& list, std::span<const std::size_t> positions);

/// {"op":"create","rp":…,"user":…}: the owner's prompt for a new passkey.
std::string passkey_create_prompt(std::string_view rp_id, std::string_view user_name);

/// {"op":"get","rp":…,"accounts":[…]}: the owner's prompt for a sign-in; `quoted_names` are
/// already JSON strings (see `collect_account_names`).
std::string passkey_get_prompt(std::string_view rp_id, std::span<const std::string> quoted_names);

/// Creates a passkey for a create request: the list with the new passkey appended and a status-0
/// response carrying its attestation object; or the list unchanged and a status-3 response when one of
/// the excluded ids is already a passkey of this site. `Format` for a request that is not a
/// create; `Rejected` "too many passkeys" when 500 are held.
Result<std::pair<PasskeyList, PasskeyResponseRecord>> make_credential(PasskeyList list,
                                                                      const PasskeyRequestRecord& request,
                                                                      std::uint64_t now);

/// Signs in with the passkey at `position`, which must be one of the request's matching passkeys
/// (`Format` otherwise): authenticator data without a credential and the signature over it and
/// the client data hash. `Crypto` for a stored key that is not a valid scalar.
Result<PasskeyResponseRecord> get_assertion(const PasskeyList& list, std::size_t position,
                                            const PasskeyRequestRecord& request);

}  // namespace orva::core
