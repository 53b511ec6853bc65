// Fetching a newer signed tracker list into the filters folder.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/feed.hpp"

namespace orva::core {

/// The feed's list installed into `filters` when it is newer than the installed one (or the
/// installed one does not verify): its version; none when the installed list is current.
/// Nothing is written before the list matched its signed size and SHA-256; the three files are
/// replaced under the install lock of `install_root`.
UpdateResult<std::optional<std::string>> update_tracker_list(std::string_view feed,
                                                             std::span<const std::string> trusted_keys,
                                                             const std::filesystem::path& filters,
                                                             const std::filesystem::path& install_root,
                                                             const FetchSettings& fetch, std::int64_t now_seconds);

}  // namespace orva::core
