/*
 * Locates the user's Orva folders and manages the profile folders that several running copies
 * share. A profile belongs to whoever holds the flock on its descriptor, which a `ProfileFolder`
 * keeps open; `clean_stale_profiles` deletes only what it can lock itself. Names carry the process
 * id through `run_marker`, so creating, cleaning and the final removal must agree on that format.
 * Folders are checked and emptied through open descriptors, so a name swapped for a symlink is not
 * followed.
 */
#include "platform/linux/folders.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

// Shared by all threads, so two profiles made in the same nanosecond still get different names.
std::atomic<std::uint64_t> profile_counter{0};

/// True when `path` is a real folder (not a symlink) of this user that no one else may enter.
bool is_private_folder(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    // Stricter than `folder_refusal`: a folder accepted here is used as it is, without its mode
    // being changed, so group and others must already have no rights.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// Why the open folder `fd` cannot be Orva's alone: not a folder, another user's, or others may
/// write in it. Fills `st`.
core::Status folder_refusal(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0) return core::fail(core::CoreError::io());
    if (!S_ISDIR(st.st_mode)) return core::fail(core::CoreError::rejected("not a real folder"));
    if (st.st_uid != geteuid()) return core::fail(core::CoreError::rejected("the folder belongs to another user"));
    // 0755 passes and is narrowed later, while 0775 is refused: others may already have put
    // entries there, which a later change of mode would not undo.
    if ((st.st_mode & 022) != 0) return core::fail(core::CoreError::rejected("others can write in the folder"));
    return {};
}

/// Whether `folder` can be made or reached with every missing parent made.
bool make_folder_and_parents(const fs::path& folder) {
    // EEXIST is accepted for a file or a link too; the caller finds out what it is when opening
    // it.
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    // Only the last folder is made with mode 0700. EEXIST here covers another process making it in
    // between.
    return !error && (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
}

/// Removes the entry `name` of the folder `parent` with everything under it; symlinks are
/// removed as links, never followed. Returns 0 or the errno of the first failure.
int remove_tree_at(int parent, const char* name) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 ? 0 : errno;
    // O_NOFOLLOW repeats the check above: an entry replaced by a link since then fails to open
    // instead of leading elsewhere.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success the stream owns the descriptor and `closedir` closes it; only a failure leaves it
    // to be closed by hand.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return error;
    }
    int first_error = 0;
    while (auto* entry = readdir(dir)) {
        std::string_view child = entry->d_name;
        // Following ".." would climb out of the tree being removed.
        if (child == "." || child == "..") continue;
        int error = remove_tree_at(dirfd(dir), entry->d_name);
        // Goes on after a failure so that as much as possible is removed. An entry that vanished
        // meanwhile is no failure.
        if (error && error != ENOENT && !first_error) first_error = error;
    }
    closedir(dir);
    if (first_error) return first_error;
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

/// Removes `name` inside `parent` until it is gone or `limit` has passed.
bool remove_at_retry(int parent, const char* name, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int error = remove_tree_at(parent, name);
        if (error == 0 || error == ENOENT) return true;
        // Checked after an attempt, so even a limit of zero gives one try. With 300 ms there are
        // about three, and the last may end somewhat past the limit.
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset.
    if (!value || !*value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

// The source gives up its descriptor; otherwise both objects would close it and the lock would be
// lost early.
ProfileFolder::ProfileFolder(ProfileFolder&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
    other.path_.clear();
    other.lock_fd_ = -1;
}

ProfileFolder& ProfileFolder::operator=(ProfileFolder&& other) noexcept {
    // Releasing first on a self-move would drop the very lock that is to be kept.
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        lock_fd_ = other.lock_fd_;
        other.path_.clear();
        other.lock_fd_ = -1;
    }
    return *this;
}

ProfileFolder::~ProfileFolder() { release(); }

// Closing the descriptor gives up the flock, after which another run may clean the folder away.
// The folder itself stays on disk.
void ProfileFolder::release() {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
}

core::Status make_private_folder(const fs::path& folder) {
    if (!make_folder_and_parents(folder)) return core::fail(core::CoreError::io());
    // Checked and set through one descriptor of the folder itself, never through a link.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link or a plain file under that name is told apart from other failures and refused.
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return core::fail(core::CoreError::rejected("not a real folder"));
        return core::fail(core::CoreError::io());
    }
    struct stat st {};
    core::Status result = folder_refusal(fd, st);
    // The mode is changed only once the folder has passed the checks, so a refused one stays
    // untouched.
    if (result && (st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) result = core::fail(core::CoreError::io());
    close(fd);
    return result;
}

std::optional<fs::path> private_temp_folder() {
    if (auto runtime = env_folder("XDG_RUNTIME_DIR"); runtime && is_private_folder(*runtime)) return runtime;
    fs::path base = env_folder("TMPDIR").value_or(fs::path("/tmp"));
    // User 1000 gets /tmp/orva-1000 when TMPDIR is unset; the user id keeps the folders of several
    // users apart.
    fs::path own = base / ("orva-" + std::to_string(geteuid()));
    if (make_private_folder(own)) return own;
    // The predictable name is taken: a folder of the user's own in the cache folder instead.
    auto cache = env_folder("XDG_CACHE_HOME");
    if (!cache)
        if (auto home = env_folder("HOME")) cache = *home / ".cache";
    if (!cache) return std::nullopt;
    fs::path fallback = *cache / "orva-runtime";
    if (make_private_folder(fallback)) return fallback;
    return std::nullopt;
}

std::optional<fs::path> profiles_folder() {
    auto temp = private_temp_folder();
    if (!temp) return std::nullopt;
    fs::path folder = *temp / "orva-profiles";
    if (!make_private_folder(folder)) return std::nullopt;
    return folder;
}

// The dashes on both sides keep process 41 from matching a name made by process 412.
std::string run_marker() {
    std::string marker = "-";
    marker += std::to_string(getpid());
    marker += '-';
    return marker;
}

core::Result<ProfileFolder> create_profile_folder(const fs::path& profiles, std::string_view view) {
    std::error_code error;
    fs::create_directories(profiles, error);
    if (error) return core::fail(core::CoreError::io());
    // Between making the folder and locking it, another run that is cleaning up may take it for a
    // leftover and lock or delete it: then this run makes another one under a new name.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        std::uint64_t time = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
        std::uint64_t counter = profile_counter.fetch_add(1);
        // View "main" in process 4321 gives "main-4321-", then the time in nanoseconds, a dash and
        // the counter.
        std::string name = std::string(view) + run_marker() + std::to_string(time) + "-" + std::to_string(counter);
        fs::path path = profiles / name;
        // A failed mkdir ends the attempts, since a new name would hardly help; only a folder lost
        // to a cleaning run is worth another try.
        if (mkdir(path.c_str(), 0700) != 0) return core::fail(core::CoreError::io());
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // The lock alone proves little, since the folder may have been deleted between open and
        // flock. The link count shows that it still exists, and equal device and inode numbers
        // show that the path still names the locked folder. The descriptor then passes to the
        // `ProfileFolder`.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && held.st_nlink > 0 &&
            lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return ProfileFolder(std::move(path), fd);
        close(fd);
    }
    return core::fail(core::CoreError::io());
}

std::size_t clean_stale_profiles(const fs::path& profiles) {
    int parent = open(profiles.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return 0;
    DIR* dir = fdopendir(parent);
    if (!dir) {
        close(parent);
        return 0;
    }
    // Names are collected first, so that deleting does not disturb the running directory listing.
    std::vector<std::string> names;
    while (auto* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    auto marker = run_marker();
    std::size_t removed = 0;
    for (const auto& name : names) {
        // Skips this process's own folders by name, which also covers one that another thread has
        // made but not yet locked.
        if (name.find(marker) != std::string::npos) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) ++removed;  // someone else removed it meanwhile
            continue;
        }
        // Plain files and symlinks are left alone.
        if (!S_ISDIR(st.st_mode)) continue;
        int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) ++removed;
            continue;
        }
        // A folder that another running Orva holds stays.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // The lock is held until the removal is over, so a run that had just made this folder
        // cannot lock it meanwhile and moves on to a new name.
        bool gone = remove_at_retry(dirfd(dir), name.c_str(), std::chrono::milliseconds(300));
        close(fd);
        if (gone) ++removed;
    }
    closedir(dir);
    return removed;
}

bool remove_dir_retry(const fs::path& folder, std::chrono::milliseconds limit) {
    fs::path parent_path = folder.parent_path();
    // A bare name such as "cache" has no parent part and is looked up in the working directory.
    if (parent_path.empty()) parent_path = ".";
    int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // When the parent does not exist, the folder is gone as well.
    if (parent < 0) return errno == ENOENT;
    bool gone = remove_at_retry(parent, folder.filename().c_str(), limit);
    close(parent);
    return gone;
}

void remove_profiles_folder(const fs::path& profiles, std::chrono::milliseconds limit) {
    int parent = open(profiles.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return;
    DIR* dir = fdopendir(parent);
    if (!dir) {
        close(parent);
        return;
    }
    std::vector<std::string> names;
    auto marker = run_marker();
    while (auto* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Only this process's folders are taken, and without asking for their locks, so profiles
        // still held are removed too.
        if (name.find(marker) != std::string::npos) names.push_back(std::move(name));
    }
    // The limit applies to each folder: three that cannot be removed take about three times as
    // long. The folder around them stays.
    for (const auto& name : names) remove_at_retry(dirfd(dir), name.c_str(), limit);
    closedir(dir);
}

// Only names the folder; nothing is created here.
std::optional<fs::path> app_data_folder() {
    if (auto data = env_folder("XDG_DATA_HOME")) return *data / "Orva";
    if (auto home = env_folder("HOME")) return *home / ".local" / "share" / "Orva";
    return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
    auto home = env_folder("HOME");
    if (!home) return std::nullopt;
    // The user-dirs file names the download folder as "$HOME/…" or an absolute path.
    fs::path config = env_folder("XDG_CONFIG_HOME").value_or(*home / ".config");
    if (FILE* file = std::fopen((config / "user-dirs.dirs").c_str(), "r")) {
        char line[4096];
        std::optional<fs::path> found;
        while (std::fgets(line, sizeof line, file)) {
            std::string_view text = line;
            constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
            // The key must start the line, so commented-out entries do not count. When it appears
            // more than once, the last usable one wins.
            if (!text.starts_with(key)) continue;
            text.remove_prefix(key.size());
            auto end = text.find('"');
            if (end == std::string_view::npos) continue;
            text = text.substr(0, end);
            // "$HOME/Downloads" becomes Downloads under the home folder. The variable is replaced
            // here because the file is read as text, not run by a shell; other relative values are
            // ignored.
            if (text.starts_with("$HOME/"))
                found = *home / std::string(text.substr(6));
            else if (text.starts_with("/"))
                found = fs::path(std::string(text));
        }
        std::fclose(file);
        // A configured folder that does not exist falls back to the home folder.
        if (found && fs::is_directory(*found)) return found;
    }
    return home;
}

}  // namespace orva::desktop
