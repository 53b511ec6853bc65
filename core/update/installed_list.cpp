#include "update/installed_list.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxManifestBytes = 1'048'576;

/// The file's bytes, reading at most `limit` + 1 of them; the errno value on failure.
std::expected<Bytes, int> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    Bytes bytes;
    std::uint8_t buffer[65536];
    while (bytes.size() <= limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

std::unexpected<UpdateError> file_error(int error) { return update_error(std::string("file error: ") + std::strerror(error)); }

}  // namespace

bool is_version_text(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!read_decimal(part, std::numeric_limits<std::uint64_t>::max(), {.max_digits = 9})) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

UpdateResult<Artifact> check_list_manifest(const Manifest& manifest) {
    if (manifest.product != "orva-filters" || manifest.channel != "filters") {
        return update_error("manifest is for a different product or channel");
    }
    if (!is_version_text(manifest.version)) return update_error("bad version in manifest");
    for (const auto& artifact : manifest.artifacts) {
        if (artifact.platform == "any") return artifact;
    }
    return update_error("no list in manifest");
}

UpdateResult<std::optional<InstalledList>> load_installed_list(const std::filesystem::path& folder,
                                                              std::span<const std::string> trusted_keys) {
    auto manifest_bytes = read_file_bytes(folder / "manifest.json", kMaxManifestBytes);
    if (!manifest_bytes) {
        if (manifest_bytes.error() == ENOENT) return std::optional<InstalledList>();
        return file_error(manifest_bytes.error());
    }
    if (manifest_bytes->size() > kMaxManifestBytes) return update_error("manifest too large");

    auto signature = read_file_bytes(folder / "manifest.json.sig", kMaxManifestBytes);
    if (!signature) return file_error(signature.error());
    if (!is_valid_utf8(as_text(*signature))) return update_error("file error: the signature file is not UTF-8 text");

    auto manifest = verify_manifest(*manifest_bytes, as_text(*signature), trusted_keys);
    if (!manifest) return std::unexpected(manifest.error());
    auto artifact = check_list_manifest(*manifest);
    if (!artifact) return std::unexpected(artifact.error());

    auto list = read_file_bytes(folder / "blocklist.txt", artifact->size);
    if (!list) return file_error(list.error());
    if (list->size() != artifact->size || hex_lower(sha256(*list)) != ascii_lower(artifact->sha256)) {
        return update_error("the installed list does not match its signed manifest");
    }
    return std::optional<InstalledList>(InstalledList{std::move(*manifest), std::move(*list)});
}

}  // namespace orva::core
