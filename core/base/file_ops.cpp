#include "base/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orva::core {

namespace {

namespace fs = std::filesystem;

class FdReader final : public FileReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    ~FdReader() override { ::close(fd_); }
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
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

Status write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(CoreError::io(n < 0 ? errno : 0));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

class PosixFileOps final : public FileOps {
public:
    Result<FileKind> kind(const fs::path& path) override {
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        if (status.type() == fs::file_type::not_found) return FileKind::Missing;
        if (ec) return fail(CoreError::io(ec.value()));
        if (status.type() == fs::file_type::regular) return FileKind::File;
        if (status.type() == fs::file_type::directory) return FileKind::Folder;
        return FileKind::Other;
    }

    Result<std::optional<Bytes>> read_file(const fs::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return std::optional<Bytes>();
            return fail(CoreError::io(errno));
        }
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
        if (::close(fd) != 0 && written) written = fail(CoreError::io(errno));
        return written;
    }

    Status sync_folder(const fs::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(CoreError::io(errno));
        int rc = ::fsync(fd);
        int sync_error = errno;
        ::close(fd);
        if (rc != 0) return fail(CoreError::io(sync_error));
        return {};
    }

    Status rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return fail(CoreError::io(errno));
        return {};
    }

    Status remove_file(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return fail(CoreError::io(errno));
        return {};
    }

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
        if (ORVA_TRY(kind(path)) != FileKind::Folder) return fail(CoreError::io(ENOTDIR));
        return {};
    }

    Result<std::vector<FolderEntry>> list(const fs::path& path) override {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) return fail(CoreError::io(ec.value()));
        std::vector<FolderEntry> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(CoreError::io(ec.value()));
            std::error_code type_ec;
            auto type = it->symlink_status(type_ec).type();
            FileKind entry_kind = type == fs::file_type::regular     ? FileKind::File
                                  : type == fs::file_type::directory ? FileKind::Folder
                                                                     : FileKind::Other;
            entries.push_back({it->path().filename().string(), entry_kind});
        }
        if (ec) return fail(CoreError::io(ec.value()));
        return entries;
    }
};

}  // namespace

FileOps& posix_file_ops() {
    static PosixFileOps ops;
    return ops;
}

std::filesystem::path parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

Status make_folders_synced(FileOps& ops, const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (auto at = path; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (ORVA_TRY(ops.kind(at)) != FileKind::Missing) break;
        missing.push_back(at);
    }
    ORVA_TRY(ops.make_folders(path));
    for (const auto& created : missing) ORVA_TRY(ops.sync_folder(parent_folder(created)));
    return {};
}

Result<std::optional<Bytes>> read_file_limited(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit) {
    auto kind = ORVA_TRY(ops.kind(path));
    if (kind == FileKind::Missing) return std::optional<Bytes>();
    if (kind == FileKind::Folder) return fail(CoreError::io(EISDIR));
    auto reader = ops.open_read(path);
    if (!reader && reader.error().error_number() == ENOENT) return std::optional<Bytes>();  // a dangling link
    if (!reader) return fail(reader.error());
    auto length = ORVA_TRY((*reader)->length());
    Bytes bytes(static_cast<std::size_t>(length <= limit ? length : limit + 1));
    ORVA_TRY((*reader)->read_at(0, bytes));
    return std::optional<Bytes>(std::move(bytes));
}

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

Status replace_file_synced(FileOps& ops, const std::filesystem::path& path, ByteView bytes, TempName naming) {
    auto sibling = temp_sibling(path, naming);
    ORVA_TRY(write_file_synced(ops, sibling, bytes));
    ORVA_TRY(ops.rename(sibling, path));
    return ops.sync_folder(parent_folder(path));
}

Status write_file_atomic(const std::filesystem::path& path, ByteView bytes) {
    return write_file_atomic(posix_file_ops(), path, bytes);
}

Status write_file_atomic(FileOps& ops, const std::filesystem::path& path, ByteView bytes) {
    return replace_file_synced(ops, path, bytes, TempName::ExtensionReplaced);
}

}  // namespace orva::core
