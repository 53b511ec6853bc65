// The file operations of the core, behind one small interface so that tests can fail any single
// call or cut the power between two of them: every file read, and the one durable replacement
// with its two ways of naming the temporary sibling. `posix_file_ops` is the real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

enum class FileKind : std::uint8_t { Missing, File, Folder, Other };

/// Whether a write is flushed to the disk before the call returns.
enum class Sync : std::uint8_t { No, Yes };

/// One entry of a folder listing. Names that are not valid text are kept as their raw bytes.
struct FolderEntry {
    std::string name;
    FileKind kind;
};

/// What `read_heads` found of one file: whether it opened, its first bytes (fewer than asked
/// when the file is shorter), its length, and a failure reading either.
struct FileHead {
    bool opened = false;
    ByteView head;
    std::uint64_t length = 0;
    Status read;
};

/// A file opened for reading; closed when it goes away.
class FileReader {
public:
    virtual ~FileReader() = default;
    /// Fills all of `out` from `offset`; `Io` when the position cannot be reached, `Format` on a
    /// short read or any other read failure.
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    /// The file's total length; `Io` on failure.
    virtual Result<std::uint64_t> length() = 0;
};

class FileOps {
public:
    virtual ~FileOps() = default;
    /// What is at `path` (symbolic links are not followed); `Io` when that cannot be told.
    virtual Result<FileKind> kind(const std::filesystem::path& path) = 0;
    /// The whole file, or nothing when it does not exist; `Io` on any other failure.
    virtual Result<std::optional<Bytes>> read_file(const std::filesystem::path& path) = 0;
    /// Opens a file for reading; `Io` when it cannot be opened.
    virtual Result<std::unique_ptr<FileReader>> open_read(const std::filesystem::path& path) = 0;
    /// Creates or truncates the file and writes all bytes; with `Sync::Yes` they are on the disk
    /// when the call returns. `Io` on failure, a symbolic link at `path` included.
    virtual Status write_file(const std::filesystem::path& path, ByteView bytes, Sync sync) = 0;
    /// Flushes a file's bytes, written earlier with `Sync::No`, to the disk. `Io` on failure.
    virtual Status sync_file(const std::filesystem::path& path) = 0;
    /// Flushes a folder's entries (creations, renames, removals inside it) to the disk.
    virtual Status sync_folder(const std::filesystem::path& path) = 0;
    /// Moves `from` to `to`, replacing a file (or an empty folder) there. `Io` on failure.
    virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    /// Removes one file. `Io` on failure, a missing file included.
    virtual Status remove_file(const std::filesystem::path& path) = 0;
    /// Removes a file or a folder with everything in it; a missing path is success.
    virtual Status remove_all(const std::filesystem::path& path) = 0;
    /// Creates the folder and every missing parent; an existing folder is success.
    virtual Status make_folders(const std::filesystem::path& path) = 0;
    /// The entries of a folder, in no particular order. `Io` when it cannot be read.
    virtual Result<std::vector<FolderEntry>> list(const std::filesystem::path& path) = 0;
    /// Opens each of `names` inside `folder` and gives `check` its index and what was found (at
    /// most `head_size` bytes from the start, and the length). Stops at failures and returns the
    /// failure of the lowest index, or success. `check` may run on several threads at once; this
    /// one runs it in order on the calling thread, through `open_read`.
    virtual Status read_heads(const std::filesystem::path& folder, std::span<const std::string> names,
                              std::size_t head_size, const std::function<Status(std::size_t, const FileHead&)>& check);
};

/// The operating system's files.
FileOps& posix_file_ops();

/// The file's bytes when it holds at most `limit` of them; otherwise its first `limit` + 1, so
/// the caller sees that it is longer without reading all of it. Nothing when it does not exist;
/// `Io` (with the errno) when it cannot be read, a folder included.
Result<std::optional<Bytes>> read_file_limited(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit);

/// How the sibling that a replacement is first written to is named.
enum class TempName : std::uint8_t {
    ExtensionReplaced,  // "wallet.ctr" gives "wallet.tmp"; a name without an extension gains ".tmp"
    SuffixAdded,        // "index.orv" gives "index.orv.tmp"
};

/// The temporary sibling of `path`, named as `naming` says.
std::filesystem::path temp_sibling(const std::filesystem::path& path, TempName naming);

/// Creates or truncates the file and writes all bytes, on the disk when the call returns.
Status write_file_synced(FileOps& ops, const std::filesystem::path& path, ByteView bytes);

/// The one durable replacement: writes `bytes` to the temporary sibling and flushes it, renames
/// it over `path`, then flushes the folder, so that after a power cut `path` holds either its
/// old bytes or all of the new ones. The first failure is returned.
Status replace_file_synced(FileOps& ops, const std::filesystem::path& path, ByteView bytes, TempName naming);

/// Creates the folder and every missing parent, then flushes each new folder's entry in its
/// parent, so the new folders survive a power cut.
Status make_folders_synced(FileOps& ops, const std::filesystem::path& path);

/// The parent folder of `path`, "." for a bare name.
std::filesystem::path parent_folder(const std::filesystem::path& path);

/// Creates `path`, which must not exist yet (the check and the creation are one step, so a file
/// another writer makes meanwhile is never replaced), writes all bytes and flushes them and the
/// folder entry. `Io` with `EEXIST` when the name is taken; on any other failure a partly written
/// file is removed again.
Status create_file_exclusive(const std::filesystem::path& path, ByteView bytes);

/// `replace_file_synced` through the sibling with the extension replaced by "tmp".
Status write_file_atomic(const std::filesystem::path& path, ByteView bytes);
/// The same through the given file operations.
Status write_file_atomic(FileOps& ops, const std::filesystem::path& path, ByteView bytes);

/// The sibling `write_file_atomic` writes first: the extension replaced by "tmp".
inline std::filesystem::path atomic_sibling(const std::filesystem::path& path) {
    return temp_sibling(path, TempName::ExtensionReplaced);
}

}  // namespace orva::core
