// Deleting a file for privacy: its bytes are overwritten with zeros before it goes.
#pragma once

#include <filesystem>
#include <system_error>

namespace orva::desktop {

/// Overwrites a regular file with as many zero bytes as it holds, in 64 KiB pieces, flushes it
/// and deletes it; a symlink is deleted without touching what it points to. The overwrite is
/// best effort: the file is deleted even when it fails. Returns the error of the deletion, or
/// an empty code.
std::error_code wipe_file(const std::filesystem::path& path);

}  // namespace orva::desktop
