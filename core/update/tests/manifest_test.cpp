/*
 * Checks that a manifest is accepted only when a trusted Ed25519 key signed its canonical form.
 * The text is parsed and rewritten as canonical JSON, with sorted keys, no spacing and ASCII
 * escapes, and the signature is verified over those bytes. Only then are the fields read. Tests of
 * the writer and of base64 come first, then the verification with its order of checks, nesting
 * limit and signature forms. The last tests read key files and let the openssl program confirm a
 * signature.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/process.hpp"
#include "support/signed_list.hpp"

using namespace orva::core;

namespace {

// Errors get the prefix "error: ", which no JSON output can start with, so one string comparison
// covers both outcomes.
std::string canonical(std::string_view json_text) {
    Bytes out;
    auto written = write_canonical_json(nlohmann::json::parse(json_text), out);
    if (!written) return "error: " + write_update_error(written.error());
    return std::string(as_text(out));
}

// The keys are out of order, the size is the largest unsigned 64-bit value, expires_at is negative
// and "extra" is not a field the reader returns. The golden output and the signature tests both
// rest on this text, so a change here must be carried into the expected bytes.
const char* kManifestText = R"({
  "version": "1.2.3",
  "product": "orva",
  "channel": "stable",
  "expires_at": -5,
  "notes": "Caf\u00e9",
  "artifacts": [ { "url": "https://feed.test/a.zip", "platform": "linux-x86_64",
                   "size": 18446744073709551615, "sha256": "AB01", "extra": [null, true, false] } ]
})";

class Verify : public ::testing::Test {
protected:
    // Has to stay above keys_, which is built from it during initialisation.
    Ed25519SigningKey key_ = Ed25519SigningKey::generate();
    std::vector<std::string> keys_{orva::test::public_key_line(key_)};

    // Parsing throws on text that is not JSON, so tests with broken text pass a made-up signature
    // to verify instead of calling this.
    std::string sign(std::string_view text) { return orva::test::sign_document(key_, nlohmann::json::parse(text)); }
    Result<Manifest> verify(std::string_view text, std::string_view signature) {
        return verify_manifest(as_bytes(text), signature, keys_);
    }
    // Signs the same text it verifies, so an error reported here comes from the fields or the
    // number rules and not from a wrong signature. The text must be valid JSON.
    std::string verify_error(std::string_view text) {
        auto result = verify(text, sign(text));
        return result ? "verified" : write_update_error(result.error());
    }
};

}  // namespace

TEST(CanonicalJson, GoldenBytes) {
    // The canonical form, written out by hand.
    EXPECT_EQ(canonical(kManifestText),
              R"({"artifacts":[{"extra":[null,true,false],"platform":"linux-x86_64","sha256":"AB01",)"
              R"("size":18446744073709551615,"url":"https://feed.test/a.zip"}],"channel":"stable",)"
              R"("expires_at":-5,"notes":"Caf\u00e9","product":"orva","version":"1.2.3"})");
    EXPECT_EQ(canonical("[ ]"), "[]");
    EXPECT_EQ(canonical("{ }"), "{}");
    EXPECT_EQ(canonical("-9223372036854775808"), "-9223372036854775808");
    // Negative zero loses its sign, so both spellings of zero yield the same signed bytes.
    EXPECT_EQ(canonical("-0"), "0");
    // Keys sorted by their UTF-8 bytes: "B" < "a" < "é" < "😀".
    EXPECT_EQ(canonical(R"({"\u00e9":1,"a":2,"B":3,"\ud83d\ude00":4})"),
              R"({"B":3,"a":2,"\u00e9":1,"\ud83d\ude00":4})");
}

TEST(CanonicalJson, StringEscapes) {
    Bytes out;
    write_canonical_string("\b\t\n\f\r\"\\/\x7f\x0b\x01 ~\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", out);
    EXPECT_EQ(as_text(out), R"("\b\t\n\f\r\"\\/)"
                            "\x7f"
                            R"(\u000b\u0001 ~\u00a0\u20ac\ud83d\ude00")");
}

TEST(CanonicalJson, RefusesOtherNumbers) {
    // The type decides and not the value: 1.0 is refused although it is a whole number.
    EXPECT_EQ(canonical("[1.0]"), "error: unsupported number in manifest");
    EXPECT_EQ(canonical("{\"x\":1e3}"), "error: unsupported number in manifest");
    // This is 2^64, one more than an unsigned 64-bit integer holds, and the next case is one below
    // the signed minimum. The parser turns both into floating point, so they are refused instead
    // of being rounded into the signed bytes.
    EXPECT_EQ(canonical("18446744073709551616"), "error: unsupported number in manifest");
    EXPECT_EQ(canonical("-9223372036854775809"), "error: unsupported number in manifest");
}

TEST(Base64, Decoding) {
    // White space at both ends is ignored, so a signature file may end in a line break.
    EXPECT_EQ(decode_base64(" TWFu\r\n").value(), to_bytes("Man"));
    EXPECT_EQ(decode_base64("TWE=").value(), to_bytes("Ma"));
    EXPECT_EQ(decode_base64("TQ==").value(), to_bytes("M"));
    // "T" is 010011 and "R" is 010001. The first eight bits, 01001101, are "M", and the remaining
    // 0001 is dropped.
    EXPECT_EQ(decode_base64("TR==").value(), to_bytes("M"));  // leftover bits are not checked
    // Empty input, missing or misplaced padding, data after padding, the URL alphabet and stray
    // control bytes all give the same error.
    for (std::string_view bad : {"", "TWF", "T===", "TQ=A", "TQ==TWFu", "TW-u", "TWFu\x01"}) {
        EXPECT_EQ(decode_base64(bad).error().text(), "bad base64") << bad;
    }
}

TEST_F(Verify, ReadsTheFieldsOfAnAuthenticManifest) {
    auto manifest = verify(kManifestText, sign(kManifestText)).value();
    EXPECT_EQ(manifest.product, "orva");
    EXPECT_EQ(manifest.channel, "stable");
    EXPECT_EQ(manifest.version, "1.2.3");
    // The escape in the source text arrives as the two UTF-8 bytes of "é"; escaping belongs to the
    // canonical form only.
    EXPECT_EQ(manifest.notes, "Caf\xc3\xa9");
    EXPECT_EQ(manifest.expires_at, -5);
    ASSERT_EQ(manifest.artifacts.size(), 1u);
    EXPECT_EQ(manifest.artifacts[0].platform, "linux-x86_64");
    EXPECT_EQ(manifest.artifacts[0].url, "https://feed.test/a.zip");
    EXPECT_EQ(manifest.artifacts[0].sha256, "AB01");
    EXPECT_EQ(manifest.artifacts[0].size, 18446744073709551615u);
}

TEST_F(Verify, LayoutDoesNotMatterButContentDoes) {
    std::string signature = sign(kManifestText);
    // dump() gives compact text with sorted keys, so the bytes differ from the signed source while
    // the canonical form is the same.
    std::string relaid = nlohmann::json::parse(kManifestText).dump();
    EXPECT_TRUE(verify(relaid, signature));
    EXPECT_TRUE(verify(std::string(kManifestText) + " \r\n\t", signature));
    auto changed = nlohmann::json::parse(kManifestText);
    changed["artifacts"][0]["size"] = 1;
    EXPECT_EQ(verify(changed.dump(), signature).error().text(), "manifest signature is not valid for any trusted key");
    changed = nlohmann::json::parse(kManifestText);
    // Nothing reads a field called "new", but the canonical form contains it, so adding one still
    // breaks the signature.
    changed["artifacts"][0]["new"] = "x";
    EXPECT_EQ(verify(changed.dump(), signature).error().text(), "manifest signature is not valid for any trusted key");
    EXPECT_EQ(verify(std::string(kManifestText) + " x", signature).error().text(), "manifest is not valid JSON");
}

TEST_F(Verify, OrderOfChecks) {
    // Numbers are refused before the signature is looked at.
    EXPECT_EQ(verify(R"({"artifacts":[],"unknown":2.5})", "not base64").error().text(),
              "unsupported number in manifest");
    EXPECT_EQ(verify("{", "x").error().text(), "manifest is not valid JSON");
    // The signature fits "{}", so the refusal is due to the byte order mark alone.
    EXPECT_EQ(verify("\xef\xbb\xbf{}", sign("{}")).error().text(), "manifest is not valid JSON");
    EXPECT_EQ(verify("{\"a\":\"\xff\"}", "x").error().text(), "manifest is not valid JSON");
    // The reader stops at a NUL byte as if the text ended there; what follows is no white space.
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the string; a plain literal converted to a view would end
    // in front of it.
    EXPECT_EQ(verify("{}\0"s, sign("{}")).error().text(), "manifest is not valid JSON");
    EXPECT_EQ(verify("{}\0 trailing text"s, sign("{}")).error().text(), "manifest is not valid JSON");
    std::string no_product = R"({"artifacts":[],"channel":"c","version":"1.0.0","expires_at":1})";
    EXPECT_EQ(verify_error(no_product), "manifest field product missing");
    // The same incomplete manifest now carries a signature for other content, and the signature
    // error wins. Fields are therefore not judged until the manifest is known to be authentic.
    EXPECT_EQ(verify(no_product, sign("{}")).error().text(), "manifest signature is not valid for any trusted key");
    // Artifacts are read before the other fields, so a manifest that lacks everything is reported
    // by that name. Within an artifact the order is platform, url, sha256, size.
    EXPECT_EQ(verify_error("[]"), "manifest field artifacts missing");
    EXPECT_EQ(verify_error(R"({"artifacts":{}})"), "manifest field artifacts missing");
    EXPECT_EQ(verify_error(R"({"artifacts":[5]})"), "artifact field platform missing");
    EXPECT_EQ(verify_error(R"({"artifacts":[{"platform":"p"}]})"), "artifact field url missing");
    EXPECT_EQ(verify_error(R"({"artifacts":[{"platform":"p","url":"u","sha256":1}]})"),
              "artifact field sha256 missing");
    // The size is unsigned, so a negative number counts as missing and does not wrap to a huge
    // value.
    EXPECT_EQ(verify_error(R"({"artifacts":[{"platform":"p","url":"u","sha256":"s","size":-1}]})"),
              "artifact field size missing");
    EXPECT_EQ(verify_error(R"({"artifacts":[{"platform":"p","url":"u","sha256":"s","size":"1"}]})"),
              "artifact field size missing");
    // The closing brace is left off so that each case below can append its own expires_at.
    std::string base = R"({"artifacts":[],"product":"p","channel":"c","version":"1.0.0")";
    EXPECT_EQ(verify_error(base + "}"), "manifest field expires_at missing");
    EXPECT_EQ(verify_error(base + R"(,"expires_at":"1"})"), "manifest field expires_at missing");
    // This is 2^63, one above the largest signed 64-bit value. It is refused, while the next case
    // is the maximum itself and passes.
    EXPECT_EQ(verify_error(base + R"(,"expires_at":9223372036854775808})"), "manifest field expires_at missing");
    EXPECT_EQ(verify_error(base + R"(,"expires_at":9223372036854775807})"), "verified");
    auto manifest = verify(base + R"(,"expires_at":-1,"notes":7})", sign(base + R"(,"expires_at":-1,"notes":7})"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->expires_at, -1);
    // Notes are optional: a value of the wrong type reads as empty text, whereas the required
    // fields would refuse the manifest.
    EXPECT_EQ(manifest->notes, "");
    EXPECT_TRUE(manifest->artifacts.empty());
}

TEST_F(Verify, NestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 levels still parse, so the error is about the content; one more level is refused as
    // invalid JSON.
    EXPECT_EQ(verify_error(nested(127)), "manifest field artifacts missing");
    EXPECT_EQ(verify(nested(128), "x").error().text(), "manifest is not valid JSON");
    // Brackets inside strings do not count.
    std::string in_string = "{\"a\":\"" + std::string(200, '[') + "\\\"\"}";
    EXPECT_EQ(verify_error(in_string), "manifest field artifacts missing");
}

TEST_F(Verify, SignatureForms) {
    std::string signature = sign(kManifestText);
    // 64 bytes take 22 groups of four characters, and the last group ends in "==".
    ASSERT_EQ(signature.size(), 88u);
    EXPECT_TRUE(verify(kManifestText, signature + "\r\n"));
    // Cutting to 86 characters removes exactly the padding. The base64 failure is reported as a
    // malformed signature, the same as a wrong length of 63 or 65 bytes.
    EXPECT_EQ(verify(kManifestText, signature.substr(0, 86)).error().text(), "manifest signature is malformed");
    EXPECT_EQ(verify(kManifestText, base64_encode(Bytes(63, 1))).error().text(), "manifest signature is malformed");
    EXPECT_EQ(verify(kManifestText, base64_encode(Bytes(65, 1))).error().text(), "manifest signature is malformed");
}

TEST_F(Verify, StrictSignatures) {
    Bytes canonical_bytes;
    ASSERT_TRUE(write_canonical_json(nlohmann::json::parse(kManifestText), canonical_bytes));
    auto signature = key_.sign(canonical_bytes);
    // S + L, the group order, is the same scalar but not the canonical encoding.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto malleated = signature;
    unsigned carry = 0;
    // The first 32 bytes of a signature are R and the last 32 are S, so the addition starts at
    // byte 32 and leaves R untouched.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = malleated[32 + i] + kOrder[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, and L is just above 2^252, so the sum stays below 2^254 and fits in 32 bytes.
    // A carry would mean that the test had not built S + L.
    ASSERT_EQ(carry, 0u);
    // The unchanged signature passes by the same route, so the refusal below is due to the altered
    // S alone.
    EXPECT_TRUE(verify(kManifestText, base64_encode(signature)));
    EXPECT_EQ(verify(kManifestText, base64_encode(malleated)).error().text(),
              "manifest signature is not valid for any trusted key");

    // The identity point as the key, with R the identity and S = 0, "verifies" any message
    // under a lax check.
    Bytes identity(32, 0);
    // The identity has y = 1, stored lowest byte first, so its encoding is a 1 followed by zeros.
    // The resize below appends 32 zero bytes as S.
    identity[0] = 1;
    Bytes forged = identity;
    forged.resize(64, 0);
    std::vector<std::string> identity_key{base64_encode(identity)};
    EXPECT_EQ(
        verify_manifest(as_bytes(std::string_view(kManifestText)), base64_encode(forged), identity_key).error().text(),
        "manifest signature is not valid for any trusted key");
}

TEST_F(Verify, KeyCandidates) {
    std::string signature = sign(kManifestText);
    Bytes not_a_point(32, 0xff);  // y above the field prime: does not decompress
    // The first three entries are a comment, a key of the wrong length and bytes that are no curve
    // point. Each has to be skipped without ending the search, because the good key comes last.
    std::vector<std::string> keys{"# a comment line", base64_encode(Bytes(31, 1)), base64_encode(not_a_point),
                                  orva::test::public_key_line(key_)};
    EXPECT_TRUE(verify_manifest(as_bytes(std::string_view(kManifestText)), signature, keys));
    // With no keys the answer is a refusal; an empty list must not mean that verification is
    // switched off.
    std::vector<std::string> none;
    EXPECT_EQ(verify_manifest(as_bytes(std::string_view(kManifestText)), signature, none).error().text(),
              "manifest signature is not valid for any trusted key");
}

TEST(ReleaseKeys, ReadsCandidateLines) {
    auto dir = orva::test::make_temp_dir();
    // Lines are trimmed and blank ones dropped, but the comment line is returned as a candidate.
    // That works because verification skips entries that are not usable keys.
    orva::test::write_text_file(dir / "k.pub", "  # comment \r\n\r\nKEY1=\r\n\tKEY2=  \n");
    EXPECT_EQ(read_release_keys(dir / "k.pub"), (std::vector<std::string>{"# comment", "KEY1=", "KEY2="}));
    // A file without candidates gives the same empty result as a missing file, so callers never
    // receive an empty list from it.
    orva::test::write_text_file(dir / "blank.pub", "\r\n \r\n");
    EXPECT_EQ(read_release_keys(dir / "blank.pub"), std::nullopt);
    EXPECT_EQ(read_release_keys(dir / "missing.pub"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(ReleaseKeys, OpensslAgreesOnTheSignature) {
    // An independent check: openssl verifies our canonical bytes with the same signature.
    auto dir = orva::test::make_temp_dir();
    auto key = Ed25519SigningKey::generate();
    Bytes canonical_bytes;
    ASSERT_TRUE(write_canonical_json(nlohmann::json::parse(kManifestText), canonical_bytes));
    auto signature = key.sign(canonical_bytes);
    // SubjectPublicKeyInfo for Ed25519: a fixed 12-byte prefix and the 32-byte key.
    Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), key.public_key.begin(), key.public_key.end());
    // The string is built with its length, so the zero byte in the prefix does not cut it short.
    orva::test::write_text_file(dir / "pub.der", std::string(as_text(der)));
    orva::test::write_text_file(dir / "msg", std::string(as_text(canonical_bytes)));
    orva::test::write_text_file(dir / "sig", std::string(reinterpret_cast<const char*>(signature.data()), 64));
    // Ed25519 signs the message itself and not a digest made beforehand, which is why -rawin is
    // passed. The test needs an openssl program that it can start by name.
    auto result = orva::test::run_process({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                           (dir / "pub.der").string(), "-keyform", "DER", "-rawin", "-in",
                                           (dir / "msg").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::filesystem::remove_all(dir);
}
