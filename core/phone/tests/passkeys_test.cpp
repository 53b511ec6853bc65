/*
 * Checks passkey handling from its smallest parts up to a whole registration and sign-in. Signing,
 * site id rules, client data, CBOR, authenticator data and the stored list format are compared
 * with fixed bytes or texts, many of them built on one published P-256 key so that results repeat
 * exactly. Later tests combine these parts through make_credential, which returns a new list and a
 * reply, and get_assertion, which signs with one entry of such a list. The last test sends
 * requests and replies through their wire encoding and has an independent server implementation
 * judge them.
 */
#include "phone/passkeys.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/keys.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::array_from_hex;
using orva::test::from_hex;

namespace {

// RFC 6979, A.2.5: the P-256 key.
constexpr const char* kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";

// Pads on the left to 32 bytes, so a number with leading zero bytes still gives 64 hex digits and
// can be compared with the vectors as text.
std::string bn_hex(const BIGNUM* n) {
    Bytes out(32);
    BN_bn2binpad(n, out.data(), 32);
    return hex_lower(out);
}

// (r, s) of a DER signature, read by OpenSSL, as lowercase hex; empty strings when it does not parse.
std::pair<std::string, std::string> der_parts(const Bytes& der) {
    const unsigned char* cursor = der.data();
    // d2i_ECDSA_SIG moves cursor past what it parsed, which the next check uses to detect bytes
    // after the signature.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (!sig || cursor != der.data() + der.size()) {
        // ECDSA_SIG_free accepts null, so one branch serves both a failed parse and trailing
        // bytes.
        ECDSA_SIG_free(sig);
        return {};
    }
    // The get0 calls return pointers that still belong to sig, so the hex text must be made before
    // sig is freed.
    auto out = std::pair{bn_hex(ECDSA_SIG_get0_r(sig)), bn_hex(ECDSA_SIG_get0_s(sig))};
    ECDSA_SIG_free(sig);
    return out;
}

P256SigningKey rfc_key() { return *p256_signing_key_from_bytes(array_from_hex<32>(kRfcKey)); }

// The id is id_byte repeated, and the key differs from the RFC key in its last byte, so equal
// id_byte values give equal ids and keys. The tampering test computes its offsets from the
// three-byte handle and the seven-letter display name; changing either moves them.
StoredPasskey stored(std::string rp_id, std::string user_name, std::uint8_t id_byte) {
    StoredPasskey p;
    p.rp_id = std::move(rp_id);
    p.user_handle = {1, 2, 3};
    p.user_name = std::move(user_name);
    p.display_name = "Display";
    p.credential_id.fill(id_byte);
    auto scalar = array_from_hex<32>(kRfcKey);
    scalar[31] = id_byte;  // a different valid key per passkey
    p.private_key = Key32(scalar);
    p.created = 1'700'000'000;
    return p;
}

// For a creation, credential_ids lists the credentials that must not exist yet; get_ask uses the
// same field for the ones allowed to sign in.
PasskeyRequestRecord create_ask(std::string_view rp_id, std::vector<Bytes> excluded = {}) {
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kCreate;
    request.rp_id = rp_id;
    request.rp_name = "Example";
    request.user_handle = {0xAA, 0xBB};
    request.user_name = "ana@example.com";
    request.display_name = "Ana";
    request.credential_ids = std::move(excluded);
    return request;
}

// With allowed left empty, any passkey of the site may answer. The client data hash is a fixed
// filler, so signatures over it can be compared between calls.
PasskeyRequestRecord get_ask(std::string_view rp_id, std::vector<Bytes> allowed = {}) {
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kGet;
    request.rp_id = rp_id;
    request.credential_ids = std::move(allowed);
    request.client_data_hash.fill(0x42);
    return request;
}

}  // namespace

// The published vectors fix both r and s, which works because RFC 6979 derives the nonce from the
// key and the message. A random nonce would give a different signature on each call.
TEST(Es256, SignsRfc6979VectorsDeterministically) {
    auto key = rfc_key();
    EXPECT_EQ(hex_lower(key.public_x), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    EXPECT_EQ(hex_lower(key.public_y), "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    struct Case {
        const char* message;
        const char* r;
        const char* s;
    };
    const Case cases[] = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& c : cases) {
        // The message goes in unhashed; the vectors match because es256_sign applies SHA-256
        // itself.
        auto der = es256_sign(key, as_bytes(c.message));
        ASSERT_TRUE(der) << c.message;
        // The longest DER form is 2 bytes for the sequence plus two integers of 2 + 33 bytes, the
        // 33rd being a leading zero when the top bit is set: 2 + 2 * 35 = 72.
        EXPECT_LE(der->size(), 72u);
        auto [r, s] = der_parts(*der);
        EXPECT_EQ(r, c.r) << c.message;
        EXPECT_EQ(s, c.s) << c.message;
        EXPECT_EQ(*es256_sign(key, as_bytes(c.message)), *der) << "not deterministic";
    }
}

TEST(RpId, ValidityRules) {
    struct Case {
        const char* rp_id;
        bool valid;
    };
    // A name needs a dot, with localhost as the exception. Upper case, underscores, spaces, empty
    // labels and a hyphen at either end are refused, and so is a trailing dot, even after
    // localhost.
    const Case cases[] = {
        {"localhost", true},     {"example.com", true},   {"a-b.example.com", true},
        {"x1.y2", true},         {"com", false},          {"", false},
        {"Example.com", false},  {"example..com", false}, {".example.com", false},
        {"example.com.", false}, {"-example.com", false}, {"example.com-", false},
        {"exa mple.com", false}, {"exam_ple.com", false}, {"localhost.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_rp_id(c.rp_id), c.valid) << c.rp_id;
    // 251 letters plus ".b" make 253 characters, the longest id accepted; one more is refused. The
    // 251-letter label also shows that single labels are not held to the 63 characters of DNS.
    std::string longest(251, 'a');
    longest += ".b";
    EXPECT_TRUE(is_valid_rp_id(longest));
    EXPECT_FALSE(is_valid_rp_id(longest + "b"));
}

TEST(RpId, MatchesOrigin) {
    struct Case {
        const char* rp_id;
        const char* host;
        bool matches;
    };
    // A host matches when it equals the id or ends with a dot followed by the id. Hence
    // login.example.com matches example.com, while badexample.com, which merely ends in the same
    // letters, does not. The relation runs one way: a parent host cannot use the id of its
    // subdomain.
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "login.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil.net", false},
        {"localhost", "localhost", true},
        {"localhost", "app.localhost", false},  // an id without a dot matches only itself
        {"Example.com", "Example.com", false},  // invalid id
        {"login.example.com", "example.com", false},
        // Public suffixes are nobody's to claim.
        {"github.io", "x.github.io", false},
        {"github.io", "github.io", false},
        {"co.uk", "shop.co.uk", false},
        {"x.github.io", "login.x.github.io", true},
        {"example.co.uk", "www.example.co.uk", true},
    };
    for (const auto& c : cases) EXPECT_EQ(rp_id_matches_origin(c.rp_id, c.host), c.matches) << c.rp_id << " " << c.host;
}

TEST(RpId, PublicSuffixes) {
    // The public suffix list has a wildcard under kawasaki.jp, so a made-up name directly below it
    // is a suffix as well, and kawasaki.jp itself counts as one.
    for (const char* suffix : {"com", "co.uk", "github.io", "kawasaki.jp", "anything.kawasaki.jp"})
        EXPECT_TRUE(is_public_suffix(suffix)) << suffix;
    // city.kawasaki.jp is the list's exception to that wildcard. localhost is not a suffix
    // although, like com, it is a single label.
    for (const char* name : {"example.com", "x.github.io", "city.kawasaki.jp", "localhost"})
        EXPECT_FALSE(is_public_suffix(name)) << name;
}

// Compared as text and not as parsed JSON, because the signature covers a hash of these exact
// bytes: another key order or an added space would change it. The challenge is inserted as given,
// already in base64url.
TEST(ClientData, ExactText) {
    EXPECT_EQ(
        client_data_json(false, "Y2hhbGxlbmdl", "https://example.com"),
        R"({"type":"webauthn.get","challenge":"Y2hhbGxlbmdl","origin":"https://example.com","crossOrigin":false})");
    EXPECT_EQ(client_data_json(true, "abc", "https://a.example"),
              R"({"type":"webauthn.create","challenge":"abc","origin":"https://a.example","crossOrigin":false})");
}

TEST(Cbor, ByteStringHeads) {
    struct Case {
        std::size_t length;
        const char* head;
    };
    // The lengths sit on both sides of each change in head size. Up to 23 the length is part of
    // the first byte (0x40 + 23 = 0x57), from 24 it takes one byte after 0x58, and from 256 two
    // bytes after 0x59, so 1000 gives 59 03e8.
    const Case cases[] = {{0, "40"}, {23, "57"}, {24, "5818"}, {255, "58ff"}, {256, "590100"}, {1000, "5903e8"}};
    for (const auto& c : cases) {
        Bytes out;
        cbor_bytes_header(out, Bytes(c.length, 7));
        auto head = from_hex(c.head);
        // Despite its name, cbor_bytes_header appends the content after the head, so the size is
        // that of both.
        ASSERT_EQ(out.size(), head.size() + c.length);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin())) << c.length;
    }
}

// The plain form is 32 bytes of site hash, 1 of flags and 4 of counter, 37 in all. A credential
// adds a 16-byte AAGUID, a 2-byte id length, the 16-byte id and a 77-byte key: 37 + 16 + 2 + 16 +
// 77 = 148.
TEST(AuthenticatorData, LayoutWithAndWithoutCredential) {
    auto key = rfc_key();
    AttestedCredential credential;
    credential.credential_id.fill(0x11);
    credential.x = key.public_x;
    credential.y = key.public_y;
    auto created = authenticator_data("example.com", credential);
    auto plain = authenticator_data("example.com");
    ASSERT_EQ(created.size(), 148u);
    ASSERT_EQ(plain.size(), 37u);
    auto rp_hash = sha256(as_bytes("example.com"));
    EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), plain.begin()));
    // The two flag bytes differ by 0x40, which announces attested credential data. The shared 0x1D
    // is user present (0x01), user verified (0x04), backup eligible (0x08) and backed up (0x10).
    EXPECT_EQ(created[32], 0x5D);
    EXPECT_EQ(plain[32], 0x1D);
    // The signature counter stays at zero, which in WebAuthn means that the authenticator does not
    // count.
    EXPECT_EQ(hex_lower(ByteView(plain).subspan(33, 4)), "00000000");
    // An all-zero AAGUID, which names no authenticator model, followed by the id length 0x0010 =
    // 16.
    EXPECT_EQ(hex_lower(ByteView(created).subspan(37, 18)),
              "00000000000000000000000000000000"
              "0010");
    auto cose = cose_ec2_key(key.public_x, key.public_y);
    // A map of five entries: key type 2 (EC2), algorithm -7 (ES256, written 0x26), curve 1
    // (P-256), then label -2 with the head of the 32-byte x.
    EXPECT_EQ(hex_lower(ByteView(cose).first(10)),
              "a501020326200121"
              "5820");
    // x fills offsets 10 to 41, so label -3 and the head of y start at 42. With the 32 bytes of y
    // the key ends at 77.
    EXPECT_EQ(hex_lower(ByteView(cose).subspan(42, 3)), "225820");
    EXPECT_TRUE(std::equal(cose.begin(), cose.end(), created.end() - 77));
}

TEST(AttestationObject, ReadsBackAuthDataAndPublicKey) {
    auto key = rfc_key();
    AttestedCredential credential{{}, key.public_x, key.public_y};
    credential.credential_id.fill(0x22);
    auto auth = authenticator_data("example.com", credential);
    auto object = attestation_object(auth);
    // A map of three: "fmt" is "none", "attStmt" is an empty map, and "authData" is a byte string
    // of 0x94 = 148 bytes. The label's text starts at offset 20 and the byte string head at 28;
    // the misshapen objects in the next test are built on these offsets.
    EXPECT_EQ(hex_lower(ByteView(object).first(30)),
              "a363666d74646e6f6e656761747453746d74a068617574684461746158"
              "94");
    auto found = find_auth_data(object);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, auth);
    EXPECT_EQ((*found)[32], 0x5D);

    // The argument is the whole attestation object and not a bare COSE key; the function finds the
    // key inside it.
    auto spki = spki_from_cose_key(object);
    ASSERT_TRUE(spki);
    // A fixed 26-byte DER header for a P-256 key, then 0x04, the mark of an uncompressed point.
    EXPECT_EQ(hex_lower(ByteView(*spki).first(27)),
              "3059301306072a8648ce3d020106082a8648ce3d030107034200"
              "04");
    // OpenSSL must read it as the same P-256 public key.
    const unsigned char* cursor = spki->data();
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki->size()));
    ASSERT_NE(parsed, nullptr);
    unsigned char point[65];
    std::size_t point_length = 0;
    // The point is copied into the caller's buffer, so parsed can be freed before the comparison.
    // Its 65 bytes are the 0x04 mark plus 32 each for x and y.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(parsed, "encoded-pub-key", point, sizeof point, &point_length), 1);
    EVP_PKEY_free(parsed);
    auto expected = key.public_uncompressed();
    EXPECT_EQ(hex_lower(ByteView(point, point_length)), hex_lower(expected));
}

TEST(AttestationObject, RefusesMisshapenObjects) {
    auto key = rfc_key();
    auto auth = authenticator_data("example.com", AttestedCredential{{}, key.public_x, key.public_y});
    // Each object below is this one with a single change, so a refusal can be put down to that
    // change.
    auto good = attestation_object(auth);

    auto trailing = good;
    trailing.push_back(0);
    auto truncated = Bytes(good.begin(), good.end() - 1);
    auto no_label = good;
    no_label[21] = 'A';  // "authData" becomes "Auth…"
    auto text_string = good;
    text_string[28] = 0x78;  // a text string head instead of a byte string
    // Both readers must refuse, since a key may not be taken from an object whose outer shape is
    // wrong.
    for (const auto* object : {&trailing, &truncated, &no_label, &text_string}) {
        EXPECT_FALSE(find_auth_data(*object));
        EXPECT_FALSE(spki_from_cose_key(*object));
    }
    EXPECT_FALSE(find_auth_data(as_bytes("authData")));

    // A sign-in's authenticator data carries no key.
    EXPECT_FALSE(spki_from_cose_key(attestation_object(authenticator_data("example.com"))));
    // A key of another algorithm (-8) or with bytes after it is not taken.
    auto other_alg = auth;
    // The id starts at 55 (37 + 16 + 2) and is 16 bytes long, so the key starts at 71. Its fifth
    // byte is the algorithm: 0x26 is -7 and 0x27 is -8.
    other_alg[55 + 16 + 4] = 0x27;
    EXPECT_FALSE(spki_from_cose_key(attestation_object(other_alg)));
    auto longer = auth;
    // Added before wrapping, so the outer byte string has a correct length of 149 and the extra
    // byte is noticed only after the key.
    longer.push_back(0xA0);
    EXPECT_FALSE(spki_from_cose_key(attestation_object(longer)));
    auto bad_y_label = auth;
    // Offset 42 in the key is the label of y; 0x23 turns -3 into -4.
    bad_y_label[55 + 16 + 42] = 0x23;
    EXPECT_FALSE(spki_from_cose_key(attestation_object(bad_y_label)));
}

TEST(PasskeyList, RoundTripsInOrder) {
    PasskeyList list;
    list.push_back(stored("example.com", "ana", 1));
    list.push_back(stored("localhost", "bo \xC3\xA9", 2));
    // A handle of 64 bytes and a display name of 256 are the longest the format takes. The encoder
    // test refuses a handle of 65 and a user name of 257.
    list[1].user_handle = Bytes(64, 0xFF);
    list[1].display_name = std::string(256, 'd');
    auto bytes = encode_passkey_list(list);
    ASSERT_TRUE(bytes);
    // Five bytes of magic, then the count as two bytes, high byte first. The explicit length is
    // needed because the literal contains a zero byte, at which a string_view would otherwise end.
    EXPECT_EQ(as_text(ByteView(*bytes).first(7)), std::string_view("ORPA1\0\2", 7));
    auto back = decode_passkey_list(*bytes);
    ASSERT_TRUE(back) << back.error().debug();
    ASSERT_EQ(back->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*back)[i].rp_id, list[i].rp_id);
        EXPECT_EQ((*back)[i].user_handle, list[i].user_handle);
        EXPECT_EQ((*back)[i].user_name, list[i].user_name);
        EXPECT_EQ((*back)[i].display_name, list[i].display_name);
        EXPECT_EQ((*back)[i].credential_id, list[i].credential_id);
        EXPECT_TRUE((*back)[i].private_key == list[i].private_key);
        EXPECT_EQ((*back)[i].created, list[i].created);
    }
    auto empty = encode_passkey_list({});
    ASSERT_TRUE(empty);
    // An empty list is valid and consists of the seven header bytes alone.
    EXPECT_EQ(empty->size(), 7u);
    EXPECT_TRUE(decode_passkey_list(*empty)->empty());
}

TEST(PasskeyList, DecoderRefusesTampering) {
    // One entry: id(16) rp(2+11) handle(2+3) user(2+3) display(2+7) key(32) created(8).
    PasskeyList one;
    one.push_back(stored("example.com", "ana", 1));
    auto good = to_plain(*encode_passkey_list(one));
    // The header takes 7 bytes and the id 16, so the rp id's length starts at 23. From there
    // handle_at is 36, user_at 41 and key_at 55, and the whole list is 95 bytes.
    const std::size_t rp_at = 7 + 16;
    const std::size_t handle_at = rp_at + 2 + 11;
    const std::size_t user_at = handle_at + 2 + 3;
    const std::size_t key_at = user_at + 2 + 3 + 2 + 7;
    // Stops the test if the layout or stored() changes, since the edits below would then hit other
    // fields than the ones they name.
    ASSERT_EQ(good.size(), key_at + 32 + 8);

    // Works on a copy, so changes do not add up from case to case.
    auto with = [&](auto change) {
        auto bytes = good;
        change(bytes);
        return bytes;
    };
    // The stored length stays 3, so the name passed in must be three bytes long; what follows then
    // keeps its place and just the content is in question.
    auto set_name = [&](Bytes& bytes, std::string_view name) {
        bytes[user_at] = 0;
        bytes[user_at + 1] = 3;
        std::copy(name.begin(), name.end(), bytes.begin() + user_at + 2);
    };
    struct Case {
        const char* what;
        Bytes bytes;
        CoreError error;
    };
    // Bad structure or text gives a format error, while a well-placed key that is no valid scalar
    // gives a crypto error. The count 0x01F5 is 501, one above the limit. In the dot case, offset
    // 7 of "example.com" is the dot, which makes the id "examplexcom".
    const Case cases[] = {
        {"six bytes", Bytes(good.begin(), good.begin() + 6), CoreError::format()},
        {"magic", with([](Bytes& b) { b[4] = '2'; }), CoreError::format()},
        {"count above 500", with([](Bytes& b) { b[5] = 0x01, b[6] = 0xF5; }), CoreError::format()},
        {"count beyond the entries", with([](Bytes& b) { b[6] = 2; }), CoreError::format()},
        {"trailing byte", with([](Bytes& b) { b.push_back(0); }), CoreError::format()},
        {"truncated", Bytes(good.begin(), good.end() - 1), CoreError::format()},
        {"upper-case rp id", with([&](Bytes& b) { b[rp_at + 2] = 'E'; }), CoreError::format()},
        {"rp id without a dot", with([&](Bytes& b) { b[rp_at + 2 + 7] = 'x'; }), CoreError::format()},
        {"empty user handle", with([&](Bytes& b) {
             // The three handle bytes go together with the length, so the later fields still line
             // up and emptiness is the sole fault.
             b[handle_at + 1] = 0;
             b.erase(b.begin() + handle_at + 2, b.begin() + handle_at + 5);
         }),
         CoreError::format()},
        {"user handle of 65", with([&](Bytes& b) {
             // 62 zeros join the 3 existing bytes, so the handle really has the 65 bytes its
             // length claims.
             b[handle_at + 1] = 65;
             b.insert(b.begin() + handle_at + 5, 62, 0);
         }),
         CoreError::format()},
        {"tab in the name", with([&](Bytes& b) { set_name(b, "a\tb"); }), CoreError::format()},
        {"DEL in the name", with([&](Bytes& b) {
             // The literal is split because "\x7Fb" would be read as one longer hex escape.
             set_name(b,
                      "a\x7F"
                      "b");
         }),
         CoreError::format()},
        {"U+0085 in the name", with([&](Bytes& b) {
             // C2 85 is well-formed UTF-8 for a control character, so this tests the ban on
             // control characters and not the decoding.
             set_name(b,
                      "\xC2\x85"
                      "b");
         }),
         CoreError::format()},
        {"invalid UTF-8", with([&](Bytes& b) {
             // C3 opens a two-byte sequence, but 0x28 is not a continuation byte.
             set_name(b,
                      "\xC3\x28"
                      "b");
         }),
         CoreError::format()},
        {"zero key", with([&](Bytes& b) { std::fill(b.begin() + key_at, b.begin() + key_at + 32, 0); }),
         CoreError::crypto()},
        {"key not below the order", with([&](Bytes& b) {
             // This is the order of the P-256 group. Private keys run from 1 to the order minus 1,
             // so it is the smallest value that is too large.
             auto order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
             std::copy(order.begin(), order.end(), b.begin() + key_at);
         }),
         CoreError::crypto()},
    };
    // Shows that the unchanged bytes decode, without which the refusals below would prove nothing.
    ASSERT_TRUE(decode_passkey_list(good));
    for (const auto& c : cases) {
        auto decoded = decode_passkey_list(c.bytes);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

TEST(PasskeyList, EncoderRefusesWhatCouldNotBeReadBack) {
    PasskeyList full(501);
    for (auto& p : full) p = stored("example.com", "ana", 1);
    EXPECT_EQ(encode_passkey_list(full).error(), CoreError::rejected("too many passkeys"));
    // 500 entries remain, the largest count that can be encoded.
    full.pop_back();
    EXPECT_TRUE(encode_passkey_list(full));

    // Demands the format error in particular, so a refusal for another reason, such as the count,
    // would fail the test.
    auto refused = [](auto change) {
        PasskeyList list;
        list.push_back(stored("example.com", "ana", 1));
        change(list[0]);
        auto bytes = encode_passkey_list(list);
        return !bytes && bytes.error() == CoreError::format();
    };
    EXPECT_TRUE(refused([](StoredPasskey& p) { p.rp_id = "Example.com"; }));
    EXPECT_TRUE(refused([](StoredPasskey& p) { p.user_handle.clear(); }));
    EXPECT_TRUE(refused([](StoredPasskey& p) { p.user_handle.resize(65); }));
    EXPECT_TRUE(refused([](StoredPasskey& p) { p.user_name = std::string(257, 'a'); }));
    EXPECT_TRUE(refused([](StoredPasskey& p) { p.display_name = "line\nbreak"; }));
}

TEST(MakeCredential, CreatesAndAppends) {
    PasskeyList list;
    list.push_back(stored("example.com", "old", 1));
    auto made = make_credential(list, create_ask("example.com"), 1234);
    ASSERT_TRUE(made) << made.error().debug();
    // The first part is the complete new list, the second the reply for the site; make_credential
    // leaves storing the list to its caller.
    auto& [after, reply] = *made;
    ASSERT_EQ(after.size(), 2u);
    const auto& fresh = after.back();
    EXPECT_EQ(fresh.rp_id, "example.com");
    EXPECT_EQ(fresh.user_handle, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(fresh.user_name, "ana@example.com");
    EXPECT_EQ(fresh.display_name, "Ana");
    EXPECT_EQ(fresh.created, 1234u);
    EXPECT_EQ(reply.status, passkey_status::kDone);
    EXPECT_EQ(reply.kind, passkey_kind::kCreate);
    EXPECT_EQ(reply.credential_id, fresh.credential_id);
    // The attestation format is "none", so a creation has nothing to sign.
    EXPECT_TRUE(reply.signature.empty());
    EXPECT_EQ(reply.user_handle, fresh.user_handle);

    auto auth = find_auth_data(reply.data);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->size(), 148u);
    EXPECT_EQ((*auth)[32], 0x5D);
    // The id sits after 37 bytes of fixed data, the 16-byte AAGUID and the 2-byte length: offset
    // 55.
    EXPECT_TRUE(std::equal(fresh.credential_id.begin(), fresh.credential_id.end(), auth->begin() + 55));
    auto spki = spki_from_cose_key(reply.data);
    ASSERT_TRUE(spki);
    auto key = p256_signing_key_from_bytes(fresh.private_key.array());
    ASSERT_TRUE(key);
    // Skipping the 26-byte header leaves the point. Recomputing it from the stored private key
    // proves that the site received the matching public key.
    EXPECT_EQ(hex_lower(ByteView(*spki).subspan(26)), hex_lower(key->public_uncompressed()));

    // Two creations never share a key or a credential id.
    auto again = make_credential(after, create_ask("example.com"), 1235);
    ASSERT_TRUE(again);
    EXPECT_NE(again->first[2].credential_id, fresh.credential_id);
    EXPECT_FALSE(again->first[2].private_key == fresh.private_key);
}

TEST(MakeCredential, ExclusionCountsOnlyTheSameSite) {
    PasskeyList list;
    list.push_back(stored("example.com", "ana", 7));
    list.push_back(stored("other.org", "bo", 9));
    // The entry that counts comes last, so the ones before it, another site's id and one of 15
    // bytes, must be passed over without ending the search.
    auto same_site = make_credential(list, create_ask("example.com", {Bytes(16, 9), Bytes(15, 7), Bytes(16, 7)}), 1);
    ASSERT_TRUE(same_site);
    EXPECT_EQ(same_site->first.size(), 2u);
    EXPECT_EQ(same_site->second.status, passkey_status::kAlreadyRegistered);
    EXPECT_EQ(same_site->second.kind, passkey_kind::kCreate);
    // The reply does not say which credential was found: the id, data and user handle stay blank.
    EXPECT_EQ(same_site->second.credential_id, CredentialId{});
    EXPECT_TRUE(same_site->second.data.empty() && same_site->second.user_handle.empty());

    // other.org's id 9…9 excluded by example.com, and the 15-byte id, do not count.
    auto other = make_credential(list, create_ask("example.com", {Bytes(16, 9), Bytes(15, 7)}), 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->second.status, passkey_status::kDone);
    EXPECT_EQ(other->first.size(), 3u);
}

TEST(MakeCredential, RefusesTheFiveHundredAndFirstAndOtherKinds) {
    PasskeyList list(500);
    for (auto& p : list) p = stored("example.com", "ana", 1);
    // The list is full of example.com entries, yet other.org is refused, so the limit covers the
    // whole list and not each site.
    EXPECT_EQ(make_credential(list, create_ask("other.org"), 1).error(), CoreError::rejected("too many passkeys"));
    list.pop_back();
    EXPECT_TRUE(make_credential(list, create_ask("other.org"), 1));
    // A sign-in request is refused here even with an empty list, because the kind is checked.
    EXPECT_EQ(make_credential({}, get_ask("example.com"), 1).error(), CoreError::format());
}

TEST(GetAssertion, UsesTheChosenMatchingPasskey) {
    PasskeyList list;
    list.push_back(stored("example.com", "first", 1));
    list.push_back(stored("other.org", "elsewhere", 2));
    list.push_back(stored("example.com", "second", 3));
    auto ask = get_ask("example.com");
    auto positions = matching_passkeys(list, ask.rp_id, ask.credential_ids);
    // These are positions in the list, in list order, not a count of matches; the entry of
    // other.org at 1 is skipped.
    ASSERT_EQ(positions, (std::vector<std::size_t>{0, 2}));
    // The names come back already quoted as JSON strings, the form that passkey_get_prompt
    // inserts.
    EXPECT_EQ(collect_account_names(list, positions), (std::vector<std::string>{"\"first\"", "\"second\""}));

    auto reply = get_assertion(list, positions[1], ask);
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->status, passkey_status::kDone);
    EXPECT_EQ(reply->kind, passkey_kind::kGet);
    EXPECT_EQ(reply->credential_id, list[2].credential_id);
    EXPECT_EQ(reply->user_handle, list[2].user_handle);
    ASSERT_EQ(reply->data.size(), 37u);
    // With a zero counter and fixed flags, a sign-in's authenticator data depends on the site id
    // alone, so it can be rebuilt for comparison.
    EXPECT_EQ(reply->data, authenticator_data("example.com"));
    EXPECT_EQ(get_assertion(list, 2, ask)->signature, reply->signature) << "not deterministic";

    // get_assertion checks the position against the site, the list size and the request's allow
    // list itself, and does not rely on the caller having used matching_passkeys.
    EXPECT_EQ(get_assertion(list, 1, ask).error(), CoreError::format());  // another site's passkey
    EXPECT_EQ(get_assertion(list, 3, ask).error(), CoreError::format());  // outside the list
    // The allow list names the id of list[0], so position 2 is refused although the site is right,
    // and position 0 is accepted in the next check.
    EXPECT_EQ(get_assertion(list, 2, get_ask("example.com", {Bytes(16, 1)})).error(), CoreError::format());
    EXPECT_TRUE(get_assertion(list, 0, get_ask("example.com", {Bytes(16, 1)})));

    list[0].private_key = Key32();
    // A key that cannot sign is reported as a crypto error, apart from the format errors of a
    // wrong choice.
    EXPECT_EQ(get_assertion(list, 0, ask).error(), CoreError::crypto());
}

TEST(PasskeyResponses, FailuresCarryNothing) {
    auto refused = failed_passkey_response(passkey_status::kRefused, passkey_kind::kGet);
    auto bytes = encode_passkey_response(refused);
    ASSERT_TRUE(bytes);
    // Seven bytes of header, then sixteen zero bytes for the blank credential id. The last six are
    // zero because data, signature and user handle are empty.
    EXPECT_EQ(hex_lower(*bytes),
              "4f525742310102"
              "00000000000000000000000000000000"
              "000000000000");
}

TEST(Prompts, ExactTexts) {
    // The raw user name goes in and is escaped by the function, unlike the names for the sign-in
    // prompt.
    EXPECT_EQ(passkey_create_prompt("example.com", "ana \"A\""),
              R"({"op":"create","rp":"example.com","user":"ana \"A\""})");
    // These names carry their quotes already, as collect_account_names delivers them, and are
    // inserted unchanged; unquoted ones would break the JSON.
    std::vector<std::string> names = {"\"ana\"", "\"bo\""};
    EXPECT_EQ(passkey_get_prompt("example.com", names), R"({"op":"get","rp":"example.com","accounts":["ana","bo"]})");
}

namespace {

// The request as the phone reads it from the computer's record, and the answer as the computer
// reads it back from the phone's.
PasskeyRequestRecord over_the_wire(const PasskeyRequestRecord& request) {
    auto bytes = encode_passkey_request(request);
    // EXPECT and not ASSERT, because ASSERT_TRUE can be used only in functions that return void.
    EXPECT_TRUE(bytes);
    auto decoded = decode_passkey_request(*bytes);
    EXPECT_TRUE(decoded);
    return *decoded;
}
PasskeyResponseRecord over_the_wire(const PasskeyResponseRecord& response) {
    auto bytes = encode_passkey_response(response);
    EXPECT_TRUE(bytes);
    auto decoded = decode_passkey_response(*bytes);
    EXPECT_TRUE(decoded);
    return *decoded;
}

}  // namespace

// A creation and a sign-in, carried in their wire records and checked by python-fido2's
// relying-party server.
TEST(Fido2Interop, RelyingPartyAcceptsCreationAndSignIn) {
    auto script = orva::test::source_dir() / "tests/support/fido2_check.py";
    ASSERT_TRUE(std::filesystem::exists(script));

    const std::string challenge = "q83vEjRWeJCrze8SNFZ4kA";  // base64url of 16 bytes
    // The origin is a subdomain of the rp id, so the server's own suffix rule is exercised too.
    const std::string origin = "https://login.example.com";
    auto create_json = client_data_json(true, challenge, origin);
    auto create = create_ask("example.com");
    // Hashes the same text that is later handed to the server, which computes the hash again; any
    // difference between the two would break the sign-in signature.
    create.client_data_hash = sha256_digest(as_bytes(create_json));
    // Starting from an empty list puts the new passkey at position 0, where the sign-in below
    // looks for it.
    auto made = make_credential({}, over_the_wire(create), 99);
    ASSERT_TRUE(made);
    auto& list = made->first;
    auto created = over_the_wire(made->second);

    auto get_json = client_data_json(false, challenge, origin);
    auto get = get_ask("example.com");
    get.client_data_hash = sha256_digest(as_bytes(get_json));
    auto assertion = get_assertion(list, 0, over_the_wire(get));
    ASSERT_TRUE(assertion);
    auto signed_in = over_the_wire(*assertion);

    // Binary values travel as lowercase hex, since JSON strings cannot hold arbitrary bytes.
    nlohmann::json input = {
        {"rp_id", "example.com"},
        {"challenge", challenge},
        {"user_handle", hex_lower(created.user_handle)},
        {"create_client_data", create_json},
        {"attestation_object", hex_lower(created.data)},
        {"credential_id", hex_lower(created.credential_id)},
        {"spki", hex_lower(*spki_from_cose_key(created.data))},
        {"get_client_data", get_json},
        {"auth_data", hex_lower(signed_in.data)},
        {"signature", hex_lower(signed_in.signature)},
    };
    auto checked = orva::test::run_process({"/usr/bin/python3", script.string()}, input.dump());
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    // Both the exit code and the exact output are required, so a script that stops early without
    // an error does not pass.
    EXPECT_EQ(checked.out, "ok\n");
}
