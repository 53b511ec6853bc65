/*
 * Turns manifest bytes into a checked `Manifest` and loads the key texts used for that check. The
 * bytes are parsed, written again in canonical form, and the signature is verified over that form;
 * fields are read out only afterwards, so a message about a missing field implies a good
 * signature. Keys pass through as base64 text and are decoded only when a signature is tried
 * against them.
 */
#include "update/manifest.hpp"

#include <array>
#include <limits>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxNesting = 127;

}  // namespace

Result<Bytes> decode_base64(std::string_view text) {
    text = trim_white_space(text);
    auto bytes = text.empty() ? std::nullopt : base64_decode(text, LeftoverBits::Ignored);
    if (!bytes) return fail(CoreError::rejected("bad base64"));
    return std::move(*bytes);
}

Result<std::string> manifest_string_field(const nlohmann::json& manifest, const ManifestField& field) {
    if (manifest.is_object()) {
        auto it = manifest.find(field.name);
        if (it != manifest.end() && it->is_string()) return it->get<std::string>();
    }
    return fail(CoreError::rejected(field.missing));
}

// A missing field is reported in the order platform, url, sha256, size. An element that is not an
// object fails on platform, since `manifest_string_field` refuses it.
Result<Artifact> parse_artifact(const nlohmann::json& element) {
    static constexpr ManifestField kArtifactFields[] = {{"platform", "artifact field platform missing"},
                                                        {"url", "artifact field url missing"},
                                                        {"sha256", "artifact field sha256 missing"}};
    Artifact artifact;
    std::string* texts[] = {&artifact.platform, &artifact.url, &artifact.sha256};
    for (std::size_t i = 0; i < std::size(kArtifactFields); ++i) {
        *texts[i] = ORVA_TRY(manifest_string_field(element, kArtifactFields[i]));
    }
    auto size = element.find("size");
    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // `is_number_integer` accepts both. So 5 passes, while -1, 5.0 and "5" are refused.
    if (size == element.end() || !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<std::int64_t>() < 0)) {
        return fail(CoreError::rejected("artifact field size missing"));
    }
    artifact.size = size->is_number_unsigned() ? size->get<std::uint64_t>()
                                               : static_cast<std::uint64_t>(size->get<std::int64_t>());
    return artifact;
}

Result<Manifest> verify_manifest(ByteView manifest_bytes, std::string_view signature,
                                 std::span<const std::string> trusted_keys) {
    constexpr auto not_json = CoreError::rejected("manifest is not valid JSON");
    std::string_view text = as_text(manifest_bytes);
    // The nesting is bounded before the parser and the canonical writer see the document.
    if (!json_nesting_within(text, kMaxNesting)) return fail(not_json);
    // The reader skips a byte-order mark; a manifest must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return fail(not_json);
    // The reader also takes a NUL byte for the end of its input, which would let anything after
    // one pass as trailing white space; JSON text never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) return fail(not_json);
    // With exceptions turned off, a syntax error comes back as a discarded value instead of a
    // throw.
    auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return fail(not_json);

    // The signature covers this canonical form and not the bytes as received, so it must be built
    // from the same document the fields are later read from.
    Bytes canonical;
    ORVA_TRY(write_canonical_json(document, canonical));

    auto signature_bytes = decode_base64(signature);
    if (!signature_bytes || signature_bytes->size() != 64)
        return fail(CoreError::rejected("manifest signature is malformed"));
    std::array<std::uint8_t, 64> signature_array;
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature_array.begin());

    bool verified = false;
    for (const auto& key_text : trusted_keys) {
        auto key = decode_base64(key_text);
        // A key text that does not decode to 32 bytes is passed over, so one bad line in the key
        // file does not stop a later key from matching. An empty key list falls through to the
        // refusal below.
        if (!key || key->size() != 32) continue;
        PublicKey32 public_key;
        std::copy(key->begin(), key->end(), public_key.begin());
        if (ed25519_verify(public_key, canonical, signature_array)) {
            verified = true;
            break;
        }
    }
    if (!verified) return fail(CoreError::rejected("manifest signature is not valid for any trusted key"));

    Manifest manifest;
    auto artifacts = document.is_object() ? document.find("artifacts") : document.end();
    if (!document.is_object() || artifacts == document.end() || !artifacts->is_array()) {
        return fail(CoreError::rejected("manifest field artifacts missing"));
    }
    // One bad artifact refuses the whole manifest, even when it is for another platform.
    for (const auto& element : *artifacts) manifest.artifacts.push_back(ORVA_TRY(parse_artifact(element)));
    manifest.product = ORVA_TRY(manifest_string_field(document, kProductField));
    manifest.channel = ORVA_TRY(manifest_string_field(document, kChannelField));
    manifest.version = ORVA_TRY(manifest_string_field(document, kVersionField));
    auto expires = document.find("expires_at");
    // The value must fit a signed 64-bit integer: 9223372036854775807 is accepted and
    // 9223372036854775808 is refused, where the cast below would turn it negative.
    if (expires == document.end() || !expires->is_number_integer() ||
        (expires->is_number_unsigned() &&
         expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return fail(CoreError::rejected("manifest field expires_at missing"));
    }
    manifest.expires_at = expires->is_number_unsigned() ? static_cast<std::int64_t>(expires->get<std::uint64_t>())
                                                        : expires->get<std::int64_t>();
    auto notes = document.find("notes");
    // Notes are optional: a missing or non-string value leaves them empty and is no failure.
    if (notes != document.end() && notes->is_string()) manifest.notes = notes->get<std::string>();
    return manifest;
}

// Splits at line feeds and drops a carriage return before each. For "k1\r\n\nk2" the pieces are
// "k1\r", "" and "k2", which gives the keys k1 and k2. The lines are not checked to be keys here;
// `verify_manifest` skips those that do not decode.
std::optional<std::vector<std::string>> read_release_keys(const std::filesystem::path& file, FileOps& ops) {
    auto bytes = ops.read_file(file);
    if (!bytes || !*bytes) return std::nullopt;
    std::string_view text = as_text(**bytes);
    std::vector<std::string> keys;
    std::size_t start = 0;
    // `start` equals the size after a final line feed; that last piece is empty and is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) keys.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

}  // namespace orva::core
