// The signed tracker list installed in the filters folder: reading it back and checking it
// against its manifest before use.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/manifest.hpp"

namespace orva::core {

/// An installed list whose manifest verified and whose bytes match it.
struct InstalledList {
    Manifest manifest;
    Bytes list;
};

/// True for a version text: three dot-separated numbers of 1 to 9 digits each.
bool is_version_text(std::string_view text);

/// The "any" artifact of a verified tracker-list manifest (product "orva-filters", channel
/// "filters", a version text).
Result<Artifact> check_list_manifest(const Manifest& manifest);

/// The list in `folder` ("manifest.json", "manifest.json.sig", "blocklist.txt"), verified
/// against `trusted_keys`; none when no "manifest.json" is there. A file that cannot be read
/// gives `Io` with its errno ("file error: …" in `write_update_error`).
Result<std::optional<InstalledList>> load_installed_list(const std::filesystem::path& folder,
                                                         std::span<const std::string> trusted_keys,
                                                         FileOps& ops = posix_file_ops());

}  // namespace orva::core
