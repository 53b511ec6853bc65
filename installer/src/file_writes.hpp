// How the installer writes a file: whole, through a sibling, so that a half-written file never
// replaces a good one.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::installer {

/// The sibling a file is first written to: its extension replaced by "partial", or ".partial"
/// added when it has none ("current.txt" gives "current.partial", "orva" gives "orva.partial").
std::filesystem::path partial_sibling(const std::filesystem::path& target);

/// Writes `bytes` to the partial sibling with `mode` (never through a symbolic link), flushes it
/// and renames it over `target`, then flushes the folder. When the rename fails the sibling is
/// deleted; the first failure is returned (`Io` with its errno).
core::Status write_atomic(const std::filesystem::path& target, core::ByteView bytes, mode_t mode = 0644);

}  // namespace orva::installer
