#include "update/manifest.hpp"

#include <array>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxNesting = 127;

}  // namespace

UpdateResult<Bytes> decode_base64(std::string_view text) {
    text = trim_white_space(text);
    auto bytes = text.empty() ? std::nullopt : base64_decode(text, LeftoverBits::Ignored);
    if (!bytes) return update_error("bad base64");
    return std::move(*bytes);
}

UpdateResult<std::string> manifest_string_field(const nlohmann::json& manifest, std::string_view name) {
    if (manifest.is_object()) {
        auto it = manifest.find(name);
        if (it != manifest.end() && it->is_string()) return it->get<std::string>();
    }
    return update_error("manifest field " + std::string(name) + " missing");
}

UpdateResult<Artifact> parse_artifact(const nlohmann::json& element) {
    Artifact artifact;
    for (auto [name, field] : {std::pair{"platform", &artifact.platform}, std::pair{"url", &artifact.url},
                               std::pair{"sha256", &artifact.sha256}}) {
        auto it = element.is_object() ? element.find(name) : element.end();
        if (!element.is_object() || it == element.end() || !it->is_string()) {
            return update_error("artifact field " + std::string(name) + " missing");
        }
        *field = it->get<std::string>();
    }
    auto size = element.find("size");
    if (size == element.end() || !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<std::int64_t>() < 0)) {
        return update_error("artifact field size missing");
    }
    artifact.size = size->is_number_unsigned() ? size->get<std::uint64_t>()
                                               : static_cast<std::uint64_t>(size->get<std::int64_t>());
    return artifact;
}

UpdateResult<Manifest> verify_manifest(ByteView manifest_bytes, std::string_view signature,
                                       std::span<const std::string> trusted_keys) {
    std::string_view text = as_text(manifest_bytes);
    if (!json_nesting_within(text, kMaxNesting)) return update_error("manifest is not valid JSON");
    // The reader skips a byte-order mark; a manifest must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return update_error("manifest is not valid JSON");
    // The reader also takes a NUL byte for the end of its input, which would let anything after
    // one pass as trailing white space; JSON text never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) return update_error("manifest is not valid JSON");
    auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return update_error("manifest is not valid JSON");

    Bytes canonical;
    auto written = write_canonical_json(document, canonical);
    if (!written) return std::unexpected(written.error());

    auto signature_bytes = decode_base64(signature);
    if (!signature_bytes || signature_bytes->size() != 64) return update_error("manifest signature is malformed");
    std::array<std::uint8_t, 64> signature_array;
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature_array.begin());

    bool verified = false;
    for (const auto& key_text : trusted_keys) {
        auto key = decode_base64(key_text);
        if (!key || key->size() != 32) continue;
        PublicKey32 public_key;
        std::copy(key->begin(), key->end(), public_key.begin());
        if (ed25519_verify(public_key, canonical, signature_array)) {
            verified = true;
            break;
        }
    }
    if (!verified) return update_error("manifest signature is not valid for any trusted key");

    Manifest manifest;
    auto artifacts = document.is_object() ? document.find("artifacts") : document.end();
    if (!document.is_object() || artifacts == document.end() || !artifacts->is_array()) {
        return update_error("manifest field artifacts missing");
    }
    for (const auto& element : *artifacts) {
        auto artifact = parse_artifact(element);
        if (!artifact) return std::unexpected(artifact.error());
        manifest.artifacts.push_back(std::move(*artifact));
    }
    for (auto [name, field] : {std::pair{"product", &manifest.product}, std::pair{"channel", &manifest.channel},
                               std::pair{"version", &manifest.version}}) {
        auto value = manifest_string_field(document, name);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    auto expires = document.find("expires_at");
    if (expires == document.end() || !expires->is_number_integer() ||
        (expires->is_number_unsigned() &&
         expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return update_error("manifest field expires_at missing");
    }
    manifest.expires_at = expires->is_number_unsigned() ? static_cast<std::int64_t>(expires->get<std::uint64_t>())
                                                        : expires->get<std::int64_t>();
    auto notes = document.find("notes");
    if (notes != document.end() && notes->is_string()) manifest.notes = notes->get<std::string>();
    return manifest;
}

std::optional<std::vector<std::string>> read_release_keys(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) keys.emplace_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

}  // namespace orva::core
