// Protected files (".orvapkg"): a share package with no expiry, sealed under the 64 MB limit and
// opened with its `ProtectedCode`; their names, and saving one beside files that may already be
// there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "share/protected_code.hpp"
#include "share/share_package.hpp"

namespace orva::core {

/// Seals `content` as a protected package: the protected limit, flags 0, no expiry.
ShareResult<Bytes> seal_protected_package(const Key32& share_key, std::string_view name, std::uint64_t created,
                                          ByteView content);

/// Opens a protected package; `Damaged` as well when it carries an expiry that is not later
/// than `now`.
ShareResult<OpenedShare> open_protected_package(const Key32& share_key, ByteView package, std::uint64_t now);

/// A made protected file: its bytes and the code that opens it.
struct ProtectedFile {
    Bytes package;
    ProtectedCode code;
};

/// Seals `content` under a fresh share key. `Rejected` for a file over 64 MB or a name that
/// cannot be shared, `Crypto` when sealing fails.
Result<ProtectedFile> make_protected_file(std::string_view name, std::uint64_t created, ByteView content);

/// Opens a protected file with a typed code. `Rejected` "that is not a Orva code" for a text that
/// is not a code; "this code does not open this file (wrong code, or the file was changed)" for
/// a wrong code and for a damaged, changed or expired package alike.
Result<OpenedShare> open_protected_file(std::string_view code, ByteView package, std::uint64_t now);

/// The name to save the protected file of `name` under: the safe file name with ".orvapkg",
/// its stem cut at a character boundary so that the whole stays within 255 bytes.
std::string protected_file_name(std::string_view name);

/// Writes `package` into `folder` under `protected_file_name(name)`, or, while that is taken,
/// under the same name with " (2)" to " (999)" before its last extension. Each name is claimed by
/// creating the file exclusively, so a file another writer made meanwhile is never replaced.
/// Returns the path written; `Io` when no name could be claimed or the write failed (a partly
/// written file is removed).
Result<std::filesystem::path> save_protected_file(const std::filesystem::path& folder, std::string_view name,
                                                  ByteView package);

}  // namespace orva::core
