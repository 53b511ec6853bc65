/*
 * Creates WebAuthn passkeys, keeps them in a binary list and signs in with them. Creation draws a
 * P-256 key, wraps its public half in authenticator data inside an attestation object, and appends
 * the private half to the list. Sign-in finds the entry again and signs the authenticator data
 * followed by the client data hash. The list's encoder and decoder must agree on field order and
 * limits, and the functions that build and take apart the attestation object share one byte
 * layout. The remaining helpers match an RP id against a host and write the client data and prompt
 * JSON.
 */
#include "phone/passkeys.hpp"

#include <algorithm>
#include <cstring>

#include <gcrypt.h>
#include <libpsl.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "base/bytes.hpp"
#include "base/json_string.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

// Opens each encoded list and is expected first on decoding, so a change here makes lists already
// stored unreadable.
constexpr std::string_view kListMagic = "ORPA1";
constexpr std::size_t kMaxRpIdBytes = 253;

// WebAuthn flag bits: user present 0x01, user verified 0x04, backup eligible 0x08 and backed up
// 0x10 add up to 0x1D; attested credential data, 0x40, makes it 0x5D when a credential follows.
constexpr std::uint8_t kFlagsWithCredential = 0x5D;
constexpr std::uint8_t kFlagsWithoutCredential = 0x1D;

// The COSE EC2 key up to x, and the label of y.
constexpr std::array<std::uint8_t, 10> kCoseHead = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
constexpr std::array<std::uint8_t, 3> kCoseYLabel = {0x22, 0x58, 0x20};

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 0x04 … } } up to and
// including the uncompressed-point byte.
constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// The newest public-suffix list on this system (the packaged one, or the library's own copy);
// loaded once and kept for the life of the process.
const psl_ctx_t* public_suffixes() {
    // Initialised once even when several threads call first. A null from both lookups is kept as
    // well, and `is_public_suffix` then treats every name as a suffix.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

// Applied before a key is made for a new passkey and again before a list is encoded, so no entry
// with an empty or oversized user handle is written.
bool entry_is_sound(const StoredPasskey& p) {
    const std::string_view names[] = {p.user_name, p.display_name};
    return is_valid_rp_id(p.rp_id) && !p.user_handle.empty() && p.user_handle.size() <= kMaxUserHandle &&
           !has_bad_plain_texts(names);
}

// True when the list holds, for the same RP id, a credential that the request names. An id of
// another length cannot match, and the size check also keeps `std::equal` within the stored id.
bool excluded(const PasskeyList& list, const PasskeyRequestRecord& request) {
    for (const auto& passkey : list) {
        if (passkey.rp_id != request.rp_id) continue;
        for (const auto& id : request.credential_ids) {
            if (id.size() == kCredentialIdSize && std::equal(id.begin(), id.end(), passkey.credential_id.begin()))
                return true;
        }
    }
    return false;
}

// Releases every libgcrypt object handed to it when it goes away.
struct SexpHolder {
    gcry_sexp_t sexp = nullptr;
    ~SexpHolder() { gcry_sexp_release(sexp); }
};
// The same for big integers. Both release functions ignore null, so a holder may be destroyed
// after the call that should have filled it failed.
struct MpiHolder {
    gcry_mpi_t mpi = nullptr;
    ~MpiHolder() { gcry_mpi_release(mpi); }
};

// The unsigned big-endian bytes of the MPI named `name` inside `sig`.
std::optional<Bytes> signature_part(gcry_sexp_t sig, const char* name) {
    SexpHolder token{gcry_sexp_find_token(sig, name, 0)};
    if (!token.sexp) return std::nullopt;
    MpiHolder value{gcry_sexp_nth_mpi(token.sexp, 1, GCRYMPI_FMT_USG)};
    if (!value.mpi) return std::nullopt;
    // This format drops leading zeros, so a small value gives fewer than 32 bytes. The 33rd byte
    // leaves room to notice a value that is one byte too long and refuse it.
    Bytes out(33);
    std::size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &written, value.mpi) != 0 || written > 32)
        return std::nullopt;
    out.resize(written);
    return out;
}

// Encodes r and s as the DER sequence of two integers that WebAuthn uses for ES256 signatures. The
// inputs are unsigned big-endian and may be shorter than 32 bytes.
Result<Bytes> der_signature(const Bytes& r, const Bytes& s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return fail(CoreError::crypto());
    BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // On success `ECDSA_SIG_set0` takes over both numbers, and freeing `sig` frees them. On
    // failure they still belong to this function, so they are freed one by one; the free functions
    // accept null.
    if (!br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return fail(CoreError::crypto());
    }
    // With a null output the encoder only gives the length. The second call writes through
    // `cursor` and moves it past the end, so a separate pointer is needed.
    int length = i2d_ECDSA_SIG(sig, nullptr);
    Bytes out(length > 0 ? static_cast<std::size_t>(length) : 0);
    unsigned char* cursor = out.data();
    bool ok = length > 0 && i2d_ECDSA_SIG(sig, &cursor) == length;
    ECDSA_SIG_free(sig);
    if (!ok) return fail(CoreError::crypto());
    return out;
}

}  // namespace

PasskeyResponseRecord failed_passkey_response(std::uint8_t status, std::uint8_t kind) {
    PasskeyResponseRecord response;
    response.status = status;
    response.kind = kind;
    return response;
}

bool is_public_suffix(std::string_view name) {
    const psl_ctx_t* list = public_suffixes();
    if (!list) return true;  // without the list nothing can be told apart from a suffix
    // Copied because libpsl wants a null-terminated string, which a `string_view` does not
    // promise.
    std::string text(name);
    // Only listed suffixes count: the implicit "*" rule would make "localhost" one.
    return psl_is_public_suffix2(list, text.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

// Accepts the host itself or a parent domain of it. For the RP id "example.com", the host
// "login.example.com" passes because the character before the suffix, at index 5, is a dot, while
// "badexample.com" has a "d" there and fails. A public suffix is refused even when the host equals
// it.
bool rp_id_matches_origin(std::string_view rp_id, std::string_view host) {
    if (!is_valid_rp_id(rp_id) || is_public_suffix(rp_id)) return false;
    if (host == rp_id) return true;
    // An id without a dot, such as "localhost", is good only for the identical host, not for names
    // below it.
    if (rp_id.find('.') == std::string_view::npos) return false;
    return host.size() > rp_id.size() && host.ends_with(rp_id) && host[host.size() - rp_id.size() - 1] == '.';
}

// `challenge` and `origin` are copied in without escaping, so they must hold no character that
// JSON needs escaped.
std::string client_data_json(bool create, std::string_view challenge, std::string_view origin) {
    std::string out = R"({"type":")";
    out += create ? "webauthn.create" : "webauthn.get";
    out += R"(","challenge":")";
    out += challenge;
    out += R"(","origin":")";
    out += origin;
    out += R"(","crossOrigin":false})";
    return out;
}

std::array<std::uint8_t, 32> sha256_digest(ByteView bytes) { return sha256(bytes); }

// Picks the shortest CBOR byte string header for the length: 23 bytes give 0x57, 24 give 0x58
// 0x18, and 256 need 0x59 with a two-byte length. The input must not exceed 65535 bytes, because
// the cast keeps only the low 16 bits.
void cbor_bytes_header(Bytes& out, ByteView bytes) {
    std::size_t n = bytes.size();
    if (n <= 23) {
        put_u8(out, static_cast<std::uint8_t>(0x40 + n));
    } else if (n <= 0xFF) {
        put_u8(out, 0x58);
        put_u8(out, static_cast<std::uint8_t>(n));
    } else {
        put_u8(out, 0x59);
        put_u16(out, static_cast<std::uint16_t>(n));
    }
    put_bytes(out, bytes);
}

// Lays the key out as 10 head bytes, x at offsets 10 to 41, the label of y at 42 to 44, and y at
// 45 to 76. `spki_from_cose_key` reads by the same offsets, so the two must change together.
std::array<std::uint8_t, kCoseKeySize> cose_ec2_key(const std::array<std::uint8_t, 32>& x,
                                                    const std::array<std::uint8_t, 32>& y) {
    std::array<std::uint8_t, kCoseKeySize> out{};
    auto cursor = std::copy(kCoseHead.begin(), kCoseHead.end(), out.begin());
    cursor = std::copy(x.begin(), x.end(), cursor);
    cursor = std::copy(kCoseYLabel.begin(), kCoseYLabel.end(), cursor);
    std::copy(y.begin(), y.end(), cursor);
    return out;
}

// Without a credential the result is 37 bytes: 32 of hash, 1 of flags, 4 of counter. With one, the
// AAGUID, the length-prefixed id and the public key follow, in the order that `spki_from_cose_key`
// walks through.
Bytes authenticator_data(std::string_view rp_id, const std::optional<AttestedCredential>& credential) {
    auto rp_hash = sha256(as_bytes(rp_id));
    Bytes out;
    put_bytes(out, rp_hash);
    put_u8(out, credential ? kFlagsWithCredential : kFlagsWithoutCredential);
    put_u32(out, 0);  // the signature counter stays 0
    if (credential) {
        put_bytes(out, std::array<std::uint8_t, 16>{});  // AAGUID
        put_bytes16(out, credential->credential_id);     // kCredentialIdSize bytes
        put_bytes(out, cose_ec2_key(credential->x, credential->y));
    }
    return out;
}

// A CBOR map of three entries: format "none", an empty statement and the authenticator data.
// "authData" has to stay last, since `find_auth_data` requires its byte string to end the object.
Bytes attestation_object(ByteView auth_data) {
    Bytes out = {0xA3, 0x63, 'f', 'm', 't',  0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
                 'S',  't',  'm', 't', 0xA0, 0x68, 'a', 'u', 't', 'h', 'D',  'a', 't', 'a'};
    cbor_bytes_header(out, auth_data);
    return out;
}

// Searches for the label instead of parsing the whole map. The first occurrence counts, and the
// byte string after it must reach exactly to the end, so an object with another entry behind
// "authData" gives none.
std::optional<Bytes> find_auth_data(ByteView object) {
    constexpr std::string_view label = "authData";
    auto text = as_text(object);
    auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    // A CBOR byte string header: the length in the initial byte, or in the one or two bytes after it.
    ByteReader in(object.subspan(at + label.size()));
    auto length = [&]() -> Result<std::size_t> {
        auto first = ORVA_TRY(in.u8());
        if (first >= 0x40 && first <= 0x57) return first - 0x40u;
        if (first == 0x58) return ORVA_TRY(in.u8());
        if (first == 0x59) return ORVA_TRY(in.u16());
        return fail(CoreError::format());
    }();
    if (!length || in.remaining() != *length) return std::nullopt;
    auto rest = in.rest();
    return Bytes(rest.begin(), rest.end());
}

// Rebuilds the DER public key from x and y: 27 prefix bytes and two times 32, 91 in all. The fixed
// parts of the COSE key are compared byte for byte, so the same members in another order or
// encoding give none.
std::optional<std::array<std::uint8_t, kSpkiSize>> spki_from_cose_key(ByteView object) {
    auto auth = find_auth_data(object);
    if (!auth) return std::nullopt;
    // The RP id hash, flags and counter (37 bytes), the AAGUID (16), the credential id with its
    // u16 length, then the COSE key.
    ByteReader in(*auth);
    // The credential id may have any length, but exactly one key must remain after it; extension
    // data behind the key therefore gives none.
    if (!in.skip(53) || !in.view16() || in.remaining() != kCoseKeySize) return std::nullopt;
    const std::uint8_t* cose = in.rest().data();
    if (!std::equal(kCoseHead.begin(), kCoseHead.end(), cose)) return std::nullopt;
    if (!std::equal(kCoseYLabel.begin(), kCoseYLabel.end(), cose + 42)) return std::nullopt;
    std::array<std::uint8_t, kSpkiSize> out{};
    auto cursor = std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
    cursor = std::copy(cose + 10, cose + 42, cursor);
    std::copy(cose + 45, cose + 77, cursor);
    return out;
}

// Hashes `message` with SHA-256, signs the digest and converts the result to DER. The rfc6979 flag
// derives the nonce from the key and the digest, so the same input gives the same signature.
Result<Bytes> es256_sign(const P256SigningKey& key, ByteView message) {
    init_crypto();
    auto digest = sha256(message);
    auto q = key.public_uncompressed();
    SexpHolder secret;
    // Each `%b` consumes an `int` length and then a pointer, hence the casts and the order of the
    // arguments.
    if (gcry_sexp_build(&secret.sexp, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %b) (d %b)))",
                        static_cast<int>(q.size()), q.data(), static_cast<int>(key.scalar.size()),
                        key.scalar.data()) != 0)
        return fail(CoreError::crypto());
    SexpHolder data;
    if (gcry_sexp_build(&data.sexp, nullptr, "(data (flags rfc6979) (hash sha256 %b))", static_cast<int>(digest.size()),
                        digest.data()) != 0)
        return fail(CoreError::crypto());
    SexpHolder sig;
    if (gcry_pk_sign(&sig.sexp, data.sexp, secret.sexp) != 0) return fail(CoreError::crypto());
    auto r = signature_part(sig.sexp, "r");
    auto s = signature_part(sig.sexp, "s");
    if (!r || !s) return fail(CoreError::crypto());
    return der_signature(*r, *s);
}

Result<SecretBytes> encode_passkey_list(const PasskeyList& list) {
    if (list.size() > kMaxPasskeys) return fail(CoreError::rejected("too many passkeys"));
    // All entries are checked before writing starts, so one unsound passkey fails the whole list
    // instead of being left out.
    for (const auto& passkey : list) {
        if (!entry_is_sound(passkey)) return fail(CoreError::format());
    }
    SecretBytes out;
    put_text(out, kListMagic);
    put_u16(out, static_cast<std::uint16_t>(list.size()));
    for (const auto& p : list) {
        put_bytes(out, p.credential_id);
        put_bytes16(out, as_bytes(p.rp_id));
        put_bytes16(out, p.user_handle);
        put_bytes16(out, as_bytes(p.user_name));
        put_bytes16(out, as_bytes(p.display_name));
        // Written without a length, like the credential id, because the decoder reads both at a
        // fixed size.
        put_bytes(out, p.private_key.view());
        put_u64(out, p.created);
    }
    return out;
}

// Reads the fields in the order `encode_passkey_list` writes them. The first bad field fails the
// whole record, so a caller never gets part of a list and cannot save it over the full one.
Result<PasskeyList> decode_passkey_list(ByteView record) {
    ByteReader in(record);
    ORVA_TRY(in.expect(kListMagic));
    std::size_t count = ORVA_TRY(in.u16());
    if (count > kMaxPasskeys) return fail(CoreError::format());
    PasskeyList list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        StoredPasskey p;
        p.credential_id = ORVA_TRY(in.array<kCredentialIdSize>());
        p.rp_id = ORVA_TRY(read_str16_checked(in, kMaxRpIdBytes));
        if (!is_valid_rp_id(p.rp_id)) return fail(CoreError::format());
        std::size_t handle_length = ORVA_TRY(in.u16());
        if (handle_length == 0 || handle_length > kMaxUserHandle) return fail(CoreError::format());
        auto handle = ORVA_TRY(in.view(handle_length));
        p.user_handle.assign(handle.begin(), handle.end());
        p.user_name = ORVA_TRY(read_str16_checked(in, kMaxPasskeyText));
        p.display_name = ORVA_TRY(read_str16_checked(in, kMaxPasskeyText));
        p.private_key = Key32(ORVA_TRY(in.view(32)));
        // A stored key that is no valid P-256 scalar is caught on loading, not later at sign-in.
        if (!is_valid_p256_scalar(p.private_key.array())) return fail(CoreError::crypto());
        p.created = ORVA_TRY(in.u64());
        list.push_back(std::move(p));
    }
    // Bytes left over mean that the count and the content disagree, so the record is refused.
    if (!in.at_end()) return fail(CoreError::format());
    return list;
}

std::vector<std::size_t> matching_passkeys(const PasskeyList& list, std::string_view rp_id,
                                           std::span<const Bytes> allowed) {
    std::vector<NamedId> entries;
    entries.reserve(list.size());
    // One entry per passkey in list order, so a position among `entries` is also the position in
    // `list`.
    for (const auto& passkey : list) entries.push_back({passkey.rp_id, passkey.credential_id});
    return positions_by_name(entries, rp_id, allowed);
}

std::vector<std::string> collect_account_names(const PasskeyList& list, std::span<const std::size_t> positions) {
    std::vector<std::string_view> names;
    names.reserve(positions.size());
    for (auto position : positions) {
        // A position past the end is skipped, so the names line up with `positions` only when all
        // of these are in range.
        if (position < list.size()) names.push_back(list[position].user_name);
    }
    return quote_names(names);
}

std::string passkey_create_prompt(std::string_view rp_id, std::string_view user_name) {
    return R"({"op":"create","rp":)" + json_quote(rp_id) + R"(,"user":)" + json_quote(user_name) + "}";
}

// The names must already be JSON-quoted, as `collect_account_names` returns them. Their order
// matters, because the owner's choice comes back as an index into `accounts`. No names give an
// empty array.
std::string passkey_get_prompt(std::string_view rp_id, std::span<const std::string> quoted_names) {
    std::string out = R"({"op":"get","rp":)" + json_quote(rp_id) + R"(,"accounts":[)";
    for (std::size_t i = 0; i < quoted_names.size(); ++i) {
        if (i > 0) out += ',';
        out += quoted_names[i];
    }
    out += "]}";
    return out;
}

// Takes the list by value and returns it with the new passkey appended; storing it is up to the
// caller. An excluded credential is an ordinary response with the list unchanged, while a full
// list or unsound request data is an error.
Result<std::pair<PasskeyList, PasskeyResponseRecord>> make_credential(PasskeyList list,
                                                                      const PasskeyRequestRecord& request,
                                                                      std::uint64_t now) {
    if (request.kind != passkey_kind::kCreate) return fail(CoreError::format());
    // Comes before the size limit, so a full list still reports an existing credential as already
    // registered.
    if (excluded(list, request)) {
        auto response = failed_passkey_response(passkey_status::kAlreadyRegistered, passkey_kind::kCreate);
        return std::pair{std::move(list), std::move(response)};
    }
    if (list.size() >= kMaxPasskeys) return fail(CoreError::rejected("too many passkeys"));

    StoredPasskey passkey;
    passkey.rp_id = request.rp_id;
    passkey.user_handle = request.user_handle;
    passkey.user_name = request.user_name;
    passkey.display_name = request.display_name;
    passkey.created = now;
    // A passkey the list could not store must not be handed to the site.
    if (!entry_is_sound(passkey)) return fail(CoreError::format());

    std::optional<P256SigningKey> key;
    // A P-256 scalar must lie between 1 and the group order minus 1, so random bytes outside that
    // range are drawn again. About one draw in 2^32 is too large.
    while (!key) {
        Key32 candidate = random_key32();
        auto made = p256_signing_key_from_bytes(candidate.array());
        if (made) key = std::move(*made);
    }
    random_bytes(passkey.credential_id);
    passkey.private_key = key->scalar;

    AttestedCredential attested{passkey.credential_id, key->public_x, key->public_y};
    PasskeyResponseRecord response;
    response.status = passkey_status::kDone;
    response.kind = passkey_kind::kCreate;
    response.credential_id = passkey.credential_id;
    response.data = attestation_object(authenticator_data(passkey.rp_id, attested));
    response.user_handle = passkey.user_handle;
    // Moved last, because the response above still copies the id, RP id and user handle from it.
    list.push_back(std::move(passkey));
    return std::pair{std::move(list), std::move(response)};
}

Result<PasskeyResponseRecord> get_assertion(const PasskeyList& list, std::size_t position,
                                            const PasskeyRequestRecord& request) {
    // Worked out again from this list, so a position that is in range but belongs to another RP id
    // or a credential the request does not allow is refused.
    auto positions = matching_passkeys(list, request.rp_id, request.credential_ids);
    if (position >= list.size() || std::find(positions.begin(), positions.end(), position) == positions.end())
        return fail(CoreError::format());
    const auto& passkey = list[position];
    auto key = ORVA_TRY(p256_signing_key_from_bytes(passkey.private_key.array()));

    PasskeyResponseRecord response;
    response.status = passkey_status::kDone;
    response.kind = passkey_kind::kGet;
    response.credential_id = passkey.credential_id;
    response.data = authenticator_data(passkey.rp_id);
    // A copy, because the signature covers the authenticator data followed by the client data
    // hash, while `response.data` must go out without the hash.
    Bytes signed_bytes = response.data;
    put_bytes(signed_bytes, request.client_data_hash);
    response.signature = ORVA_TRY(es256_sign(key, signed_bytes));
    response.user_handle = passkey.user_handle;
    return response;
}

}  // namespace orva::core
