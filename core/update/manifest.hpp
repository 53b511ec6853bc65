// Signed manifests of the update feed: the document's fields, the signature over its canonical
// form, and the release keys it is checked against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/file_ops.hpp"
#include "base/secret.hpp"
#include "update/canonical_json.hpp"
#include "update/update_error.hpp"

namespace orva::core {

/// One downloadable file of a manifest.
struct Artifact {
    std::string platform;
    std::string url;
    std::string sha256;  // hexadecimal, as the manifest writes it
    std::uint64_t size = 0;
};

/// A manifest whose signature verified.
struct Manifest {
    std::string product;
    std::string channel;
    std::string version;
    std::string notes;  // empty when the document has no "notes" string
    std::vector<Artifact> artifacts;
    std::int64_t expires_at = 0;  // Unix seconds
};

/// Checks the manifest bytes (JSON, nested at most 127 deep) against the base64 Ed25519
/// signature over their canonical form, trying `trusted_keys` (base64 texts) in order, then
/// reads the fields. The first failure gives its one message.
Result<Manifest> verify_manifest(ByteView manifest, std::string_view signature,
                                 std::span<const std::string> trusted_keys);

/// Standard base64 with "=" padding, surrounding white space ignored and the leftover bits not
/// checked; fails with "bad base64", also for a text that is empty once trimmed.
Result<Bytes> decode_base64(std::string_view text);

/// A required member of a manifest or an artifact, and the refusal when it is missing.
struct ManifestField {
    std::string_view name;
    RejectedText missing;
};

inline constexpr ManifestField kProductField{"product", "manifest field product missing"};
inline constexpr ManifestField kChannelField{"channel", "manifest field channel missing"};
inline constexpr ManifestField kVersionField{"version", "manifest field version missing"};

/// The text of a required string member; the field's "manifest field {name} missing" when it is
/// absent or not a string.
Result<std::string> manifest_string_field(const nlohmann::json& manifest, const ManifestField& field);

/// One element of "artifacts".
Result<Artifact> parse_artifact(const nlohmann::json& element);

/// The candidate key lines of a release-key file (trimmed, empty lines dropped); none when
/// the file cannot be read or holds no such line.
std::optional<std::vector<std::string>> read_release_keys(const std::filesystem::path& file,
                                                          FileOps& ops = posix_file_ops());

}  // namespace orva::core
