/*
 * Reads the tracker list back from disk and returns it only when the signature, the manifest's
 * fields, the size and the SHA-256 hash agree. The manifest is verified before the list is opened,
 * because the size and hash the list is held to come from it.
 */
#include "update/installed_list.hpp"

#include <cerrno>

#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "update/install_folder.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxManifestBytes = 1'048'576;

}  // namespace

bool is_version_text(std::string_view text) { return parse_version(text).has_value(); }

Result<Artifact> check_list_manifest(const Manifest& manifest) {
    if (manifest.product != "orva-filters" || manifest.channel != "filters") {
        return fail(CoreError::rejected("manifest is for a different product or channel"));
    }
    if (!is_version_text(manifest.version)) return fail(CoreError::rejected("bad version in manifest"));
    // The first "any" artifact wins; later ones are not looked at.
    for (const auto& artifact : manifest.artifacts) {
        if (artifact.platform == "any") return artifact;
    }
    return fail(CoreError::rejected("no list in manifest"));
}

Result<std::optional<InstalledList>> load_installed_list(const std::filesystem::path& folder,
                                                         std::span<const std::string> trusted_keys, FileOps& ops) {
    auto manifest_bytes = ORVA_TRY(read_file_limited(ops, folder / "manifest.json", kMaxManifestBytes));
    // Only a missing manifest means that no list is installed. Once it exists, a missing signature
    // or list file is an `ENOENT` failure, so a half-present folder is not taken for an empty one.
    if (!manifest_bytes) return std::optional<InstalledList>();
    if (manifest_bytes->size() > kMaxManifestBytes) return fail(CoreError::rejected("manifest too large"));

    auto signature = ORVA_TRY(read_file_limited(ops, folder / "manifest.json.sig", kMaxManifestBytes));
    if (!signature) return fail(CoreError::io(ENOENT));
    if (!is_valid_utf8(as_text(*signature)))
        return fail(CoreError::rejected("file error: the signature file is not UTF-8 text"));

    auto manifest = ORVA_TRY(verify_manifest(*manifest_bytes, as_text(*signature), trusted_keys));
    auto artifact = ORVA_TRY(check_list_manifest(manifest));

    // The signed size bounds the read.
    auto list = ORVA_TRY(read_file_limited(ops, folder / "blocklist.txt", artifact.size));
    if (!list) return fail(CoreError::io(ENOENT));
    // The manifest may write its hash in upper case, so both sides are compared in lower case.
    if (list->size() != artifact.size || hex_lower(sha256(*list)) != ascii_lower(artifact.sha256)) {
        return fail(CoreError::rejected("the installed list does not match its signed manifest"));
    }
    return std::optional<InstalledList>(InstalledList{std::move(manifest), std::move(*list)});
}

}  // namespace orva::core
