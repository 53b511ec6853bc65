/*
 * Reads, writes, lists and syncs files through POSIX calls behind the `FileOps` interface, and
 * builds durable writes on top of it. `PosixFileOps` holds no data of its own, so the one instance
 * from `posix_file_ops` can serve every caller. The functions that take a `FileOps` chain its
 * calls in an order that matters: the contents are flushed first, then the name is put in place,
 * then the folder that holds the name is flushed. `create_file_exclusive` opens its file directly,
 * because it needs the system to refuse an existing name.
 */
#include "base/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/threads.hpp"

namespace orva::core {

namespace {

namespace fs = std::filesystem;

// Owns the descriptor it is given and closes it when destroyed. Copying is disabled because a
// second owner would close the same number again, perhaps after the system had reused it for
// another file.
class FdReader final : public FileReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    ~FdReader() override { ::close(fd_); }
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    // Fills the whole of `out` or fails. `pread` may return fewer bytes than asked, so the loop
    // goes on at `offset + done`; reaching the end of the file before `out` is full gives
    // `Format`.
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // `off_t` is signed, so a larger offset would turn negative in the cast below.
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(CoreError::io(EOVERFLOW));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(CoreError::format());
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<std::uint64_t> length() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(CoreError::io(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    int fd_;
};

// Writes every byte, going on after short writes and interrupted calls. Success means that the
// system took the bytes, not that they are on the disk; callers that need that must sync
// afterwards.
Status write_all(int fd, ByteView bytes) {
    // A large file goes out in pieces, each handed to the disk as soon as it is written, so the
    // disk works while the rest is still being copied and the final flush has less to wait for.
    constexpr std::size_t kPiece = 8u << 20;
    std::size_t done = 0;
    std::size_t started = 0;
    while (done < bytes.size()) {
        // Up to 8 MiB is asked for in one call. With full writes, 20 MiB goes out as 8, 8 and 4
        // MiB: each of the first two starts its own write-back, and the last 4 MiB is left to the
        // final flush.
        std::size_t piece = bytes.size() > kPiece ? std::min(kPiece, bytes.size() - done) : bytes.size() - done;
        ssize_t n = ::write(fd, bytes.data() + done, piece);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, so the error then carries 0 for an unknown cause.
        if (n <= 0) return fail(CoreError::io(n < 0 ? errno : 0));
        done += static_cast<std::size_t>(n);
        if (bytes.size() > kPiece && done - started >= kPiece) {
            (void)::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(done - started),
                                    SYNC_FILE_RANGE_WRITE);  // only a hint: failures show at the flush
            started = done;
        }
    }
    return {};
}

/// Closes a descriptor when it goes away.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

/// What `read_heads` finds of `name` in the open folder `dir`, the head read into `buffer`.
FileHead read_head_at(int dir, const std::string& name, std::span<std::uint8_t> buffer) {
    FileHead found;
    // A link as the last part of the name is refused by `O_NOFOLLOW` and is reported like a
    // missing file: not opened.
    FdCloser file{::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return found;
    found.opened = true;
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::pread(file.fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            found.read = fail(CoreError::format());
            return found;
        }
        // A file shorter than the buffer is no failure: with room for 64 bytes and a file of 10,
        // `head` covers 10.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Borrowed from the caller's buffer, which the next name overwrites, so `check` must copy
    // whatever it wants to keep.
    found.head = ByteView(buffer.data(), done);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        found.read = fail(CoreError::io(errno));
        return found;
    }
    found.length = static_cast<std::uint64_t>(st.st_size);
    return found;
}

/// Checks names [begin, end) of the open folder `dir` in order, stopping at the first failure.
Status read_heads_in(int dir, std::span<const std::string> names, std::size_t begin, std::size_t end,
                     std::size_t head_size, const std::function<Status(std::size_t, const FileHead&)>& check) {
    // Each run of names has its own buffer, so runs on different threads never write to the same
    // memory.
    std::vector<std::uint8_t> buffer(head_size);
    for (std::size_t i = begin; i < end; ++i) ORVA_TRY(check(i, read_head_at(dir, names[i], buffer)));
    return {};
}

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::File;
    if (S_ISDIR(mode)) return FileKind::Folder;
    return FileKind::Other;
}

class PosixFileOps final : public FileOps {
public:
    // Looks at the path itself without following a final link, so a link is `Other` even when it
    // leads to a file or folder.
    Result<FileKind> kind(const fs::path& path) override {
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        // Must come before the test of `ec`, which can also be set for a missing path; otherwise
        // `Missing` would turn into an `Io` failure.
        if (status.type() == fs::file_type::not_found) return FileKind::Missing;
        if (ec) return fail(CoreError::io(ec.value()));
        if (status.type() == fs::file_type::regular) return FileKind::File;
        if (status.type() == fs::file_type::directory) return FileKind::Folder;
        return FileKind::Other;
    }

    // A missing file gives an empty optional, while a file with no bytes gives an optional that
    // holds empty `Bytes`. Unlike `write_file`, this follows a link at the path.
    Result<std::optional<Bytes>> read_file(const fs::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return std::optional<Bytes>();
            return fail(CoreError::io(errno));
        }
        // Takes over the descriptor, so each return below closes it.
        FdReader reader(fd);
        auto length = ORVA_TRY(reader.length());
        Bytes bytes;
        // Read in pieces, so a file that grows or shrinks meanwhile cannot make us over-allocate.
        std::uint8_t piece[65536];
        for (;;) {
            ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(CoreError::io(errno));
            if (n == 0) break;
            // The length is only a hint for the first allocation; the loop ends at the real end of
            // the file, whatever the length said.
            if (bytes.empty()) bytes.reserve(static_cast<std::size_t>(length));
            bytes.insert(bytes.end(), piece, piece + n);
        }
        return std::optional<Bytes>(std::move(bytes));
    }

    Result<std::unique_ptr<FileReader>> open_read(const fs::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(CoreError::io(errno));
        return std::unique_ptr<FileReader>(std::make_unique<FdReader>(fd));
    }

    Status write_file(const fs::path& path, ByteView bytes, Sync sync) override {
        // A link at the path is never written through: it could send the bytes anywhere.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(CoreError::io(errno));
        auto written = write_all(fd, bytes);
        if (written && sync == Sync::Yes && ::fsync(fd) != 0) written = fail(CoreError::io(errno));
        // `close` can report a write failure too. It runs in any case, but its error is kept only
        // when nothing failed earlier, so the first cause is the one returned.
        if (::close(fd) != 0 && written) written = fail(CoreError::io(errno));
        return written;
    }

    Status sync_file(const fs::path& path) override {
        FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (file.fd < 0) return fail(CoreError::io(errno));
        if (::fsync(file.fd) != 0) return fail(CoreError::io(errno));
        return {};
    }

    Status sync_folder(const fs::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(CoreError::io(errno));
        int rc = ::fsync(fd);
        // Saved at once, because `close` may change errno.
        int sync_error = errno;
        ::close(fd);
        if (rc != 0) return fail(CoreError::io(sync_error));
        return {};
    }

    // Replaces an existing file at `to` in one step. Both paths must be on the same file system,
    // or the call fails with `EXDEV`.
    Status rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return fail(CoreError::io(errno));
        return {};
    }

    Status remove_file(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return fail(CoreError::io(errno));
        return {};
    }

    // A path that does not exist counts as success here, whereas `remove_file` fails with
    // `ENOENT`.
    Status remove_all(const fs::path& path) override {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) return fail(CoreError::io(ec.value()));
        return {};
    }

    Status make_folders(const fs::path& path) override {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) return fail(CoreError::io(ec.value()));
        // Confirms that a real folder stands at the path. Since `kind` does not follow links, a
        // link to a folder is refused with `ENOTDIR`.
        if (ORVA_TRY(kind(path)) != FileKind::Folder) return fail(CoreError::io(ENOTDIR));
        return {};
    }

    Result<std::vector<FolderEntry>> list(const fs::path& path) override {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return fail(CoreError::io(errno));
        std::vector<FolderEntry> entries;
        int error = 0;
        for (;;) {
            // `readdir` returns null both at the end and on failure, and only errno tells them
            // apart, so it has to be cleared before each call.
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                error = errno;
                break;
            }
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The listing's own type where the file system gives one; a look at the entry otherwise.
            FileKind entry_kind = entry->d_type == DT_REG   ? FileKind::File
                                  : entry->d_type == DT_DIR ? FileKind::Folder
                                                            : FileKind::Other;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                // Does not follow links, so an entry is classed the same way whether its type came
                // from the listing or from here.
                entry_kind = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of(st.st_mode)
                                                                                                   : FileKind::Other;
            }
            entries.push_back({std::move(name), entry_kind});
        }
        ::closedir(dir);
        if (error != 0) return fail(CoreError::io(error));
        return entries;
    }

    /// A few threads at once, each over its own run of names, every file opened relative to the
    /// folder with one read for its head.
    Status read_heads(const fs::path& folder, std::span<const std::string> names, std::size_t head_size,
                      const std::function<Status(std::size_t, const FileHead&)>& check) override {
        FdCloser dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd < 0) {
            // Every name then fails to open; the check says what that means.
            for (std::size_t i = 0; i < names.size(); ++i) ORVA_TRY(check(i, FileHead{}));
            return {};
        }
        constexpr std::size_t kNamesPerThread = 1024;
        constexpr std::size_t kMaxThreads = 4;
        // `check` may run on several threads at once and has to allow for that; names are in order
        // only within one run. `dir` stays open until all runs are done.
        return run_in_parts(names.size(), kNamesPerThread, kMaxThreads, [&](std::size_t begin, std::size_t end) {
            return read_heads_in(dir.fd, names, begin, end, head_size, check);
        });
    }
};

}  // namespace

// The general version, built on `open_read` alone and going through the names one by one in order.
// A file that cannot be opened is still passed to `check`, with `opened` unset; only a failure
// returned by `check` ends the loop.
Status FileOps::read_heads(const std::filesystem::path& folder, std::span<const std::string> names,
                           std::size_t head_size, const std::function<Status(std::size_t, const FileHead&)>& check) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        FileHead found;
        Bytes head;
        auto reader = open_read(folder / names[i]);
        if (reader) {
            found.opened = true;
            auto length = (*reader)->length();
            if (length) {
                found.length = *length;
                // `read_at` fails unless it can fill its whole buffer, so the head is cut to the
                // file's length: a 10-byte file with a `head_size` of 64 is read as 10 bytes.
                head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(head_size, *length)));
                found.read = (*reader)->read_at(0, head);
                found.head = head;
            } else {
                found.read = fail(length.error());
            }
        }
        ORVA_TRY(check(i, found));
    }
    return {};
}

FileOps& posix_file_ops() {
    // Built on the first call, which the language makes safe between threads, and kept until the
    // program ends.
    static PosixFileOps ops;
    return ops;
}

// A bare name such as `a.txt` has an empty parent, which cannot be opened as a folder; "." stands
// for it.
std::filesystem::path parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes the folders and flushes the parent of each new one, since a folder's name is stored in its
// parent. If only `a` exists, making `a/b/c` flushes `a/b` and then `a`.
Status make_folders_synced(FileOps& ops, const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    // The missing folders have to be noted before they are made; afterwards nothing tells the new
    // ones from the old.
    for (auto at = path; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (ORVA_TRY(ops.kind(at)) != FileKind::Missing) break;
        missing.push_back(at);
    }
    ORVA_TRY(ops.make_folders(path));
    for (const auto& created : missing) ORVA_TRY(ops.sync_folder(parent_folder(created)));
    return {};
}

// Reads a file whole when it has at most `limit` bytes, and otherwise only its first `limit + 1`.
// The caller must compare the size with `limit`: with a limit of 100, a file of 5000 bytes comes
// back as 101.
Result<std::optional<Bytes>> read_file_limited(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit) {
    auto kind = ORVA_TRY(ops.kind(path));
    if (kind == FileKind::Missing) return std::optional<Bytes>();
    if (kind == FileKind::Folder) return fail(CoreError::io(EISDIR));
    auto reader = ops.open_read(path);
    if (!reader && reader.error().error_number() == ENOENT) return std::optional<Bytes>();  // a dangling link
    if (!reader) return fail(reader.error());
    auto length = ORVA_TRY((*reader)->length());
    // The sum cannot overflow: no length exceeds the largest `limit`, so that case takes the other
    // branch.
    Bytes bytes(static_cast<std::size_t>(length <= limit ? length : limit + 1));
    ORVA_TRY((*reader)->read_at(0, bytes));
    return std::optional<Bytes>(std::move(bytes));
}

// For `notes.db` this gives `notes.tmp` when the extension is replaced and `notes.db.tmp`
// otherwise. Either way the name is in the same folder, which lets a rename put it in place.
std::filesystem::path temp_sibling(const std::filesystem::path& path, TempName naming) {
    auto sibling = path;
    if (naming == TempName::ExtensionReplaced) {
        sibling.replace_extension(".tmp");
    } else {
        sibling += ".tmp";
    }
    return sibling;
}

Status write_file_synced(FileOps& ops, const std::filesystem::path& path, ByteView bytes) {
    return ops.write_file(path, bytes, Sync::Yes);
}

// Readers of `path` see the old contents or the new, never a part. The sibling is flushed before
// the rename, or a crash could leave the name on unfinished contents; the folder is flushed last
// so that the rename itself lasts.
Status replace_file_synced(FileOps& ops, const std::filesystem::path& path, ByteView bytes, TempName naming) {
    auto sibling = temp_sibling(path, naming);
    ORVA_TRY(write_file_synced(ops, sibling, bytes));
    ORVA_TRY(ops.rename(sibling, path));
    return ops.sync_folder(parent_folder(path));
}

// Fails with `EEXIST` when anything already has the name, a link included, and leaves that
// untouched.
Status create_file_exclusive(const std::filesystem::path& path, ByteView bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(CoreError::io(errno));
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(CoreError::io(errno));
    if (::close(fd) != 0 && written) written = fail(CoreError::io(errno));
    // Reached only after this call created the file, so the removal cannot hit one that was there
    // before.
    if (!written) {
        ::unlink(path.c_str());
        return written;
    }
    return posix_file_ops().sync_folder(parent_folder(path));
}

Status write_file_atomic(const std::filesystem::path& path, ByteView bytes) {
    return write_file_atomic(posix_file_ops(), path, bytes);
}

Status write_file_atomic(FileOps& ops, const std::filesystem::path& path, ByteView bytes) {
    return replace_file_synced(ops, path, bytes, TempName::ExtensionReplaced);
}

}  // namespace orva::core
