// Installing a release beside the running version: the archive downloaded and checked against
// the signed manifest before anything is written, unpacked into a staging folder with every
// entry checked, moved into place, made current, and the older version folders pruned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/feed.hpp"

namespace orva::core {

/// The verified archive in `downloads`, written only after its size and SHA-256 matched.
UpdateResult<std::filesystem::path> download_artifact(const Artifact& artifact, const std::filesystem::path& downloads,
                                                      const FetchSettings& fetch);

/// True when an archive entry's name may be unpacked: relative, no empty, "." or ".." segment,
/// no control character, ":" or "\", no segment over 255 bytes and at most 4,096 bytes in all.
bool is_safe_entry_name(std::string_view name);

/// Unpacks the archive into `versions/<version>.tmp`, flushes it and renames it to
/// `versions/<version>`. `running` is the version this process runs, whose folder is never
/// replaced. Files keep their permission bits masked with 0755 (0644 when the entry has none);
/// the program file is always 0755.
UpdateResult<std::filesystem::path> unpack_release(const std::filesystem::path& archive,
                                                   const std::filesystem::path& root, std::string_view version,
                                                   std::optional<std::string_view> running = std::nullopt);

/// What an install wrote: the version now current, and why the older folders could not be
/// pruned when that failed after the switch.
struct InstalledRelease {
    std::string version;
    std::optional<std::string> prune_failure;
};

/// Under the install lock: checks the feed again, downloads, unpacks, switches and prunes. None
/// when nothing newer is offered; `kInstallBusy`'s text when another install holds the lock.
UpdateResult<std::optional<InstalledRelease>> install_app_update(const UpdateRequest& request);

}  // namespace orva::core
