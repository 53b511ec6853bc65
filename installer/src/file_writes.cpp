/*
 * Replaces a file in steps whose order matters: fill the sibling, set its mode, flush it, close
 * it, rename it over the target, flush the folder. Until the rename, the target keeps its old
 * content.
 */
#include "file_writes.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::installer {

namespace fs = std::filesystem;

namespace {

core::Status write_all(int fd, core::ByteView bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        // A signal arrived before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::CoreError::io(errno));
        // Zero bytes written sets no errno and could loop forever, so it counts as an I/O error.
        if (n == 0) return core::fail(core::CoreError::io(EIO));
        put += static_cast<std::size_t>(n);
    }
    return {};
}

core::Status write_sibling(const fs::path& sibling, core::ByteView bytes, mode_t mode) {
    int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return core::fail(core::CoreError::io(errno));
    core::Status written = write_all(fd, bytes);
    // A sibling left by an earlier run keeps its old mode through O_CREAT.
    if (written && ::fchmod(fd, mode) != 0) written = core::fail(core::CoreError::io(errno));
    if (written && ::fsync(fd) != 0) written = core::fail(core::CoreError::io(errno));
    // The descriptor is closed on every path, but a close error does not replace an earlier one.
    if (::close(fd) != 0 && written) written = core::fail(core::CoreError::io(errno));
    return written;
}

}  // namespace

fs::path partial_sibling(const fs::path& target) {
    fs::path sibling = target;
    // Targets that differ only in extension share one sibling, so they must not be written at the
    // same time.
    if (sibling.has_extension())
        sibling.replace_extension("partial");
    else
        sibling += ".partial";
    return sibling;
}

core::Status write_atomic(const fs::path& target, core::ByteView bytes, mode_t mode) {
    fs::path sibling = partial_sibling(target);
    ORVA_TRY(write_sibling(sibling, bytes, mode));
    if (std::rename(sibling.c_str(), target.c_str()) != 0) {
        // Kept first, because unlink may overwrite errno.
        int error = errno;
        ::unlink(sibling.c_str());
        return core::fail(core::CoreError::io(error));
    }
    // The new file is already in place here, so a failure to open or flush the folder is not
    // reported.
    int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace orva::installer
