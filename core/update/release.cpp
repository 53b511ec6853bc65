/*
 * Takes a release from the feed to an installed version folder. `install_app_update` holds the
 * install lock while it runs the steps in order: check the feed, download, unpack, switch
 * "current.txt", prune. Each step relies on the one before: the archive is checked before it is
 * written, and the unpacked files are flushed before the folder gets its final name, which comes
 * before the switch. A failure up to the switch ends the install, while later ones only affect the
 * clean-up.
 */
#include "update/release.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {
namespace {

namespace fs = std::filesystem;

// Bounds both the size a manifest may state and the bytes fetched.
constexpr std::uint64_t kArchiveLimit = 536'870'912;
constexpr zip_int64_t kMaxEntries = 100'000;
// Bounds the bytes of all entries together, not of each one.
constexpr std::uint64_t kUnpackBudget = 2'147'483'648ULL;

std::unexpected<UpdateFailure> file_error(int error_number) {
    return update_fail("file error: " + std::generic_category().message(error_number));
}

std::unexpected<UpdateFailure> file_error(const std::error_code& ec) {
    return update_fail("file error: " + ec.message());
}

// The refused leading dot rules out "." and ".." as well as hidden names. With no "/" in the
// allowed set, the name stays one path segment.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

/// Flushes a folder's entries to the disk.
bool sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

/// Flushes everything written to the file system that holds `path`: every unpacked file and
/// folder at once, where a flush of each would cost a disk round trip per entry.
bool sync_file_system(const fs::path& path) {
    // `syncfs` needs only some open descriptor on the file system, so the folder itself serves.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// The archive is only read, so it is released with `zip_discard`, which writes nothing back.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

/// The unpacking itself; the caller removes the staging folder when it fails.
UpdateResult<void> unpack_into(const fs::path& archive_path, const fs::path& staging) {
    int zip_error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
    if (!archive) return update_fail("archive is damaged");
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return update_fail("archive is damaged");
    // Folder entries count towards this limit too.
    if (count > kMaxEntries) return update_fail("archive has too many entries");

    // Lives outside the entry loop, so the budget is shared by the whole archive.
    std::uint64_t written = 0;
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto i = static_cast<zip_uint64_t>(index);
        const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
        if (!raw_name) return update_fail("archive is damaged");
        std::string name(raw_name);
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), i, 0));
        if (!entry) return update_fail("archive is damaged");
        if (!is_safe_entry_name(name)) return update_fail("unsafe path in archive");
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0)
            return update_fail("archive is damaged");
        // The upper 16 bits hold the Unix mode. A mode of 0100664 is masked to 0644 below, which
        // drops group write.
        std::uint32_t mode = attributes >> 16;
        // Both bits are set in the symbolic link type 0xA000, but not in a regular file's 0x8000.
        // Refusing links keeps entries from pointing outside the staging folder.
        if (mode != 0 && (mode & 0x8000) && (mode & 0x2000)) return update_fail("unsafe path in archive");

        fs::path destination = staging / (name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
        std::error_code ec;
        if (name.ends_with('/')) {
            fs::create_directories(destination, ec);
            if (ec) return file_error(ec);
            continue;
        }
        // An archive may list "a/b" without an entry for "a/", so the parents are made here.
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return file_error(ec);

        ::mode_t permissions = mode == 0 ? 0644 : (mode & 0755);
        if (name == kProgramFile) permissions = 0755;  // the program must stay runnable
        // The file is opened as 0600 so it can be written whatever its final bits are. `fchmod`
        // sets those afterwards and, unlike the mode given to `open`, is not cut down by the
        // umask.
        int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return file_error(errno);
        // The failure is built before this is called, so closing the file cannot change the
        // `errno` it reports.
        auto close_with = [fd](std::unexpected<UpdateFailure> failure) {
            ::close(fd);
            return failure;
        };
        while (true) {
            // Asks for at most one byte beyond the budget, which is enough to notice an overrun.
            // With the budget exactly used up, `room` is 1: reading 0 bytes ends the entry
            // normally, and reading 1 byte refuses the archive. `written` is at most the budget
            // here, so the subtraction cannot wrap.
            std::uint64_t room = kUnpackBudget - written + 1;
            auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), room));
            zip_int64_t got = zip_fread(entry.get(), buffer.data(), want);
            if (got < 0) return close_with(update_fail("file error: " + std::string(zip_file_strerror(entry.get()))));
            if (got == 0) break;
            written += static_cast<std::uint64_t>(got);
            if (written > kUnpackBudget) return close_with(update_fail("archive unpacks too large"));
            // `write` may take fewer bytes than asked or be interrupted by a signal, so the rest
            // is offered again until the whole block is out.
            for (zip_int64_t done = 0; done < got;) {
                ssize_t n = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return close_with(file_error(errno));
                done += n;
            }
        }
        if (::fchmod(fd, permissions) != 0) return close_with(file_error(errno));
        // `close` can report a late write error, so its result counts. The descriptor is not
        // closed a second time through `close_with`.
        if (::close(fd) != 0) return file_error(errno);
    }
    if (!sync_file_system(staging)) return file_error(errno);
    return {};
}

}  // namespace

UpdateResult<fs::path> download_artifact(const Artifact& artifact, const fs::path& downloads,
                                         const FetchSettings& fetch) {
    std::string_view url = artifact.url;
    // Takes what follows the last "/": "x/y/orva.zip" gives "orva.zip". A URL with a query is
    // refused, since "?" is not an allowed character.
    std::string_view name = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    if (!is_safe_file_name(name)) return update_fail("bad artifact file name");
    // The stated size is checked before the fetch, so an oversized artifact costs no download.
    if (artifact.size > kArchiveLimit) return update_fail("response too large");
    auto body = ORVA_TRY(fetch_url(artifact.url, kArchiveLimit, fetch));
    if (body.size() != artifact.size) return update_fail("size mismatch");
    if (hex_lower(sha256(body)) != ascii_lower(artifact.sha256)) return update_fail("hash mismatch: download rejected");

    FileOps& ops = posix_file_ops();
    ORVA_TRY(as_update(make_folders_synced(ops, downloads)));
    fs::path target = downloads / std::string(name);
    // The body is written and flushed under the ".part" name first, so the final name does not
    // appear on a half-written file. Flushing the folder afterwards makes the rename last.
    fs::path part = downloads / (std::string(name) + ".part");
    ORVA_TRY(as_update(write_file_synced(ops, part, body)));
    ORVA_TRY(as_update(ops.rename(part, target)));
    ORVA_TRY(as_update(ops.sync_folder(downloads)));
    return target;
}

bool is_safe_entry_name(std::string_view name) {
    // One trailing "/" marks a folder entry and is not part of the name. "a//" still ends in an
    // empty segment and is refused, as is "/" alone.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name.front() == '/' || name.size() > 4096) return false;
    // Decoded as UTF-8 where it can be, so that the C1 controls count as the characters they are.
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '\\') return false;
        if (c == 0xC2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    std::size_t start = 0;
    // Checks segment by segment: "a/../b" passes "a" and stops at "..". The name is accepted only
    // after its last segment has passed.
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view segment = name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.size() > 255) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

UpdateResult<fs::path> unpack_release(const fs::path& archive, const fs::path& root, std::string_view version,
                                      std::optional<std::string_view> running) {
    // A version text holds only digits and dots in three parts, so it can be used as a folder name
    // without leaving "versions".
    if (!parse_version(version)) return update_fail("bad version");
    if (running && *running == version) return update_fail("refusing to unpack over the running version");
    fs::path versions = root / "versions";
    std::error_code ec;
    fs::create_directories(versions, ec);
    if (ec) return file_error(ec);
    fs::path target = versions / std::string(version);
    fs::path staging = versions / (std::string(version) + ".tmp");
    // Leftovers of an earlier attempt are cleared from both places: old staging files would mix
    // with the new ones, and a rename onto a folder that is not empty fails.
    for (const auto& path : {target, staging}) {
        fs::remove_all(path, ec);
        if (ec) return file_error(ec);
    }
    fs::create_directory(staging, ec);
    if (ec) return file_error(ec);
    if (auto unpacked = unpack_into(archive, staging); !unpacked) {
        // The reason for the failed unpacking is what gets returned, even when this removal fails
        // too.
        fs::remove_all(staging, ec);
        return std::unexpected(unpacked.error());
    }
    // `unpack_into` has already flushed the contents, so the final name appears on a complete
    // folder. The flush of "versions" then makes the new name itself last.
    fs::rename(staging, target, ec);
    if (ec) return file_error(ec);
    if (!sync_path(versions)) return file_error(errno);
    return target;
}

UpdateResult<std::optional<InstalledRelease>> install_app_update(const UpdateRequest& request) {
    // The lock lives until the function returns, so it covers the feed check as well as the
    // writes.
    auto lock = ORVA_TRY(as_update(InstallLock::try_take(request.root)));
    if (!lock) return update_fail(std::string(kInstallBusy.view()));
    auto update = ORVA_TRY(check_app_update(request));
    if (!update) return std::optional<InstalledRelease>();
    const std::string& version = update->manifest.version;
    fs::path downloads = request.root / "downloads";
    auto archive = ORVA_TRY(download_artifact(update->artifact, downloads, request.fetch));
    std::optional<std::string_view> running;
    if (request.running) running = *request.running;
    ORVA_TRY(unpack_release(archive, request.root, version, running));
    ORVA_TRY(as_update(switch_current_version(request.root, version)));
    // From here on the new version opens next start, whatever the clean-up says.
    InstalledRelease installed{version, std::nullopt};
    // A failed pruning is passed on as text beside the installed version, because "current.txt"
    // already names the new one and the install has taken effect.
    if (auto pruned = prune_versions(request.root, running); !pruned)
        installed.prune_failure = write_update_error(pruned.error());
    std::error_code ignored;
    fs::remove_all(downloads, ignored);
    return std::optional<InstalledRelease>(std::move(installed));
}

}  // namespace orva::core
