#include "update/install_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace orva::core {
namespace {

namespace fs = std::filesystem;

/// The trimmed text of a version file; nothing when it does not exist; `Io` when it cannot be
/// read or is not UTF-8.
Result<std::optional<std::string>> read_version_file(FileOps& ops, const fs::path& path) {
    auto bytes = ORVA_TRY(read_file_limited(ops, path, 4096));
    if (!bytes) return std::optional<std::string>();
    std::string_view text = as_text(*bytes);
    if (!is_valid_utf8(text)) return fail(CoreError::io(EILSEQ));
    return std::optional<std::string>(std::string(trim_white_space(text)));
}

/// True when every component of `prefix` starts `path`.
bool lies_under(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing "/"
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

}  // namespace

std::optional<VersionNumbers> parse_version(std::string_view text) {
    std::uint32_t parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = i < 2 ? text.find('.', start) : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto value = read_decimal(text.substr(start, dot - start), 999'999'999, {.max_digits = 9});
        if (!value) return std::nullopt;
        parts[i] = static_cast<std::uint32_t>(*value);
        start = dot + 1;
    }
    return VersionNumbers{parts[0], parts[1], parts[2]};
}

std::string greater_version(const std::string& a, const std::string& b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va) return b;
    if (!vb) return a;
    return *vb > *va ? b : a;
}

std::optional<InstallLayout> find_install_layout(const LayoutInputs& inputs, FileOps& ops) {
    if (!inputs.executable) return std::nullopt;
    const fs::path& exe = *inputs.executable;
    for (fs::path ancestor = exe.parent_path(); ancestor.has_relative_path(); ancestor = ancestor.parent_path()) {
        fs::path parent = ancestor.parent_path();
        if (parent.filename() != "versions") continue;
        std::string name = ancestor.filename().string();
        if (!is_valid_utf8(name) || !parse_version(name)) continue;
        return InstallLayout{parent.parent_path(), name, ancestor, LayoutKind::Installer};
    }
    if (!inputs.appdir || !inputs.appimage_set) return std::nullopt;
    fs::path appdir(*inputs.appdir);
    if (!appdir.is_absolute() || !lies_under(exe, appdir)) return std::nullopt;
    fs::path program_folder = appdir / "usr" / "share" / "orva";
    auto version = read_version_file(ops, program_folder / "version.txt");
    if (!version || !*version || !parse_version(**version) || !inputs.data_folder) return std::nullopt;
    return InstallLayout{*inputs.data_folder / "app", **version, program_folder, LayoutKind::AppImage};
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe;
}

std::string running_version(const std::optional<InstallLayout>& layout) {
    return layout ? layout->version : std::string(kUninstalledVersion);
}

std::optional<std::string> previous_version_available(const InstallLayout& layout, FileOps& ops) {
    auto previous = read_version_file(ops, layout.root / "previous.txt");
    if (!previous || !*previous || !parse_version(**previous)) return std::nullopt;
    auto kind = ops.kind(layout.root / "versions" / **previous / kProgramFile);
    if (!kind || *kind != FileKind::File) return std::nullopt;
    return **previous;
}

Result<std::string> read_current_version(const fs::path& root, FileOps& ops) {
    auto current = ORVA_TRY(read_version_file(ops, root / "current.txt"));
    if (!current) return std::string("0.0.0");
    if (!parse_version(*current)) return fail(CoreError::rejected("current.txt is damaged"));
    return std::move(*current);
}

Status write_version_file(const fs::path& path, std::string_view text, FileOps& ops) {
    return replace_file_synced(ops, path, as_bytes(text), TempName::SuffixAdded);
}

Status switch_current_version(const fs::path& root, std::string_view version, FileOps& ops) {
    auto kind = ORVA_TRY(ops.kind(root / "current.txt"));
    if (kind != FileKind::Missing) {
        auto old = ORVA_TRY(read_current_version(root, ops));
        ORVA_TRY(write_version_file(root / "previous.txt", old, ops));
    }
    return write_version_file(root / "current.txt", version, ops);
}

Result<RollBack> roll_back(const fs::path& root, FileOps& ops) {
    auto previous = read_version_file(ops, root / "previous.txt");
    if (!previous || !*previous) return fail(CoreError::rejected("nothing to roll back to"));
    if (!parse_version(**previous)) return fail(CoreError::rejected("previous.txt is damaged"));
    auto current = ORVA_TRY(read_current_version(root, ops));
    ORVA_TRY(write_version_file(root / "current.txt", **previous, ops));
    RollBack done{**previous, std::nullopt};
    if (auto written = write_version_file(root / "previous.txt", current, ops); !written)
        done.late_failure = written.error();
    return done;
}

Status prune_versions(const fs::path& root, std::optional<std::string_view> running, FileOps& ops) {
    std::vector<std::string> keep{ORVA_TRY(read_current_version(root, ops))};
    if (auto previous = read_version_file(ops, root / "previous.txt"); previous && *previous)
        keep.push_back(std::move(**previous));
    if (running) keep.emplace_back(*running);
    auto entries = ops.list(root / "versions");
    if (!entries) return {};
    for (const auto& entry : *entries) {
        if (entry.kind != FileKind::Folder) continue;
        if (std::find(keep.begin(), keep.end(), entry.name) != keep.end()) continue;
        (void)ops.remove_all(root / "versions" / entry.name);
    }
    return {};
}

Result<std::optional<InstallLock>> InstallLock::try_take(const fs::path& root) {
    ORVA_TRY(posix_file_ops().make_folders(root));
    int fd = ::open((root / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(CoreError::io(errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<InstallLock>();
        return fail(CoreError::io(error));
    }
    return std::optional<InstallLock>(InstallLock(fd));
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orva::core
