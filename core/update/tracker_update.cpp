/*
 * Brings the signed tracker list in the filters folder up to the feed's version. The manifest is
 * verified against the trusted keys before its fields are used, and its version, address, size and
 * hash then decide whether the list is fetched and accepted. Writing starts only after those
 * checks, under the install lock.
 */
#include "update/tracker_update.hpp"

#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "update/installed_list.hpp"

namespace orva::core {
namespace {

constexpr std::uint64_t kManifestLimit = 1'048'576;
constexpr std::uint64_t kSignatureLimit = 4'096;
constexpr std::uint64_t kListLimit = 16'777'216;

}  // namespace

UpdateResult<std::optional<std::string>> update_tracker_list(std::string_view feed_text,
                                                             std::span<const std::string> trusted_keys,
                                                             const std::filesystem::path& filters,
                                                             const std::filesystem::path& install_root,
                                                             const FetchSettings& fetch, std::int64_t now_seconds) {
    std::string feed(trim_feed_base(feed_text));
    auto manifest_bytes = ORVA_TRY(fetch_url(feed + "/filters/manifest.json", kManifestLimit, fetch));
    auto signature = ORVA_TRY(fetch_url(feed + "/filters/manifest.json.sig", kSignatureLimit, fetch));
    if (!is_valid_utf8(as_text(signature))) return update_fail("manifest signature is malformed");
    auto manifest = ORVA_TRY(as_update(verify_manifest(manifest_bytes, as_text(signature), trusted_keys)));
    auto artifact = ORVA_TRY(as_update(check_list_manifest(manifest)));
    // The second named by expires_at still passes: a manifest expiring at 1000 is accepted at 1000
    // and refused at 1001.
    if (manifest.expires_at < now_seconds) return update_fail("manifest expired: refusing stale feed");

    // Keeps this initial value when no installed list loads or its version does not parse, so a
    // broken set does not block a new download.
    VersionNumbers installed{};
    if (auto list = load_installed_list(filters, trusted_keys); list && *list) {
        if (auto numbers = parse_version((*list)->manifest.version)) installed = *numbers;
    }
    if (*parse_version(manifest.version) <= installed) return std::optional<std::string>();
    // The added slash ends the host or folder name: for a feed F, "F.other/list" begins with F but
    // not with "F/".
    if (!artifact.url.starts_with(feed + "/")) return update_fail("artifact url is outside the update host");
    if (artifact.size > kListLimit) return update_fail("response too large");
    auto body = ORVA_TRY(fetch_url(artifact.url, kListLimit, fetch));
    if (body.size() != artifact.size) return update_fail("size mismatch");
    if (hex_lower(sha256(body)) != ascii_lower(artifact.sha256)) return update_fail("hash mismatch: download rejected");

    // Two writers of the three files would leave a set that the loader refuses.
    auto lock = ORVA_TRY(as_update(InstallLock::try_take(install_root)));
    // An empty lock means another holder, not an error. It is held until return, so it covers all
    // three replacements but not the download.
    if (!lock) return update_fail(std::string(kInstallBusy.view()));
    FileOps& ops = posix_file_ops();
    ORVA_TRY(as_update(make_folders_synced(ops, filters)));
    ORVA_TRY(as_update(replace_file_synced(ops, filters / "blocklist.txt", body, TempName::SuffixAdded)));
    // The bytes as fetched, because the signature was verified over exactly these.
    ORVA_TRY(as_update(replace_file_synced(ops, filters / "manifest.json", manifest_bytes, TempName::SuffixAdded)));
    ORVA_TRY(as_update(replace_file_synced(ops, filters / "manifest.json.sig", signature, TempName::SuffixAdded)));
    return std::optional<std::string>(manifest.version);
}

}  // namespace orva::core
