// The program's private files: written for this user only, and overwritten with zeros before
// they are deleted.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/secret.hpp"

namespace orva::desktop {

enum class FileFlush { No, Yes };

/// Creates or truncates the file with mode 0600, never through a symlink, and writes all the
/// bytes, flushed to the disk before it is closed with `FileFlush::Yes`. False on any failure (a
/// partial file may be left).
bool write_private_file(const std::filesystem::path& path, core::ByteView bytes, FileFlush flush);

/// Writes the bytes to the "tmp" sibling of `path` with `write_private_file`, unflushed, and
/// renames it over `path`. False on any failure (a partial sibling may be left).
bool replace_private_file(const std::filesystem::path& path, core::ByteView bytes);

/// Overwrites a regular file with as many zero bytes as it holds, in 64 KiB pieces, flushes it
/// and deletes it; a symlink is deleted without touching what it points to. The overwrite is
/// best effort: the file is deleted even when it fails. Returns the error of the deletion, or
/// an empty code.
std::error_code wipe_file(const std::filesystem::path& path);

}  // namespace orva::desktop
