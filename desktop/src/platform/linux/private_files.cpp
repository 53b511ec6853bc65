/*
 * Writes whole buffers to private files and zeroes files before deleting them, using plain POSIX
 * calls. Replacing a file builds on the ordinary write, aimed at a sibling that is then renamed.
 * Both write loops carry on after short writes and interrupted calls.
 */
#include "platform/linux/private_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_ops.hpp"

namespace orva::desktop {

namespace {

constexpr std::size_t kPiece = 65'536;

void overwrite_with_zeros(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at a link itself, so links and special files leave here untouched; O_NOFOLLOW
    // below covers a link put in place between the two calls.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // There is no O_TRUNC, because truncating would give up the old contents' blocks before the
    // zeros could be written over them.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    static const std::array<std::uint8_t, kPiece> zeros{};
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        // The last piece is cut to size: 100,000 bytes go out as 65,536 and 34,464.
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        ssize_t n = ::write(fd, zeros.data(), piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool write_private_file(const std::filesystem::path& path, core::ByteView bytes, FileFlush flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t put = 0;
    bool ok = true;
    while (put < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    if (ok && flush == FileFlush::Yes) ok = ::fsync(fd) == 0;
    // close stands first so that the descriptor is closed after a failed write too, and an error
    // it reports turns success into failure.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool replace_private_file(const std::filesystem::path& path, core::ByteView bytes) {
    auto sibling = core::atomic_sibling(path);
    // The rename runs only after a complete write, so a failure leaves the old file at `path` as
    // it was.
    return write_private_file(sibling, bytes, FileFlush::No) && std::rename(sibling.c_str(), path.c_str()) == 0;
}

std::error_code wipe_file(const std::filesystem::path& path) {
    overwrite_with_zeros(path);
    if (::unlink(path.c_str()) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace orva::desktop
