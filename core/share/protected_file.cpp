/*
 * Seals a file under a fresh key, hands that key out as a code to type, and opens the package
 * again from the code. The two package functions work with the key itself and return share errors;
 * `make_protected_file` and `open_protected_file` wrap them, adding the code and messages for the
 * user. Saving is a separate step that finds a free name in the folder.
 */
#include "share/protected_file.hpp"

#include <cerrno>
#include <string>

#include "base/file_ops.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kExtension = ".orvapkg";
constexpr std::size_t kMaxNameBytes = 255;

/// The longest prefix of `text` of at most `max` bytes that ends on a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t max) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        // Stops before a character that would not fit whole: "aé" cut to 2 bytes gives "a", since
        // "é" needs two.
        if (at + ch.length > max) break;
        at += ch.length;
        end = at;
    }
    return text.substr(0, end);
}

/// `stem` and `tail` joined, the stem cut so that the whole name fits in 255 bytes.
std::string fitted_name(std::string_view stem, std::string_view tail) {
    // `tail` must not be longer than 255 bytes, or the unsigned subtraction wraps. With ".orvapkg"
    // as the tail, 247 bytes are left for the stem.
    return std::string(cut_at_character(stem, kMaxNameBytes - tail.size())) + std::string(tail);
}

}  // namespace

ShareResult<Bytes> seal_protected_package(const Key32& share_key, std::string_view name, std::uint64_t created,
                                          ByteView content) {
    // An expiry of 0 means none; `open_protected_package` skips its time check for it.
    ShareMeta meta{.name = std::string(name), .size = content.size(), .created = created, .expires = 0, .flags = 0};
    return seal_share_package(share_key, meta, content, kProtectedShareLimit);
}

ShareResult<OpenedShare> open_protected_package(const Key32& share_key, ByteView package, std::uint64_t now) {
    auto opened = open_share_package(share_key, package, kProtectedShareLimit);
    // The expiry second itself is already too late.
    if (opened && opened->meta.expires != 0 && opened->meta.expires <= now) return std::unexpected(ShareError::Damaged);
    return opened;
}

Result<ProtectedFile> make_protected_file(std::string_view name, std::uint64_t created, ByteView content) {
    Key32 key = random_key32();
    auto package = seal_protected_package(key, name, created, content);
    if (!package) {
        switch (package.error()) {
            case ShareError::TooBig:
                return fail(CoreError::rejected("the file is too big to send as a protected file (64 MB at most)"));
            case ShareError::BadName: return fail(CoreError::rejected("the file name cannot be shared"));
            default: return fail(CoreError::crypto());
        }
    }
    return ProtectedFile{.package = std::move(*package), .code = encode_protected_code(key)};
}

Result<OpenedShare> open_protected_file(std::string_view code, ByteView package, std::uint64_t now) {
    auto key = decode_protected_code(code);
    if (!key) return fail(CoreError::rejected("that is not a Orva code"));
    auto opened = open_protected_package(*key, package, now);
    // Every failure gets the same message, an expired package included; only a code that cannot be
    // read is told apart, above.
    if (!opened)
        return fail(CoreError::rejected("this code does not open this file (wrong code, or the file was changed)"));
    return std::move(*opened);
}

std::string protected_file_name(std::string_view name) { return fitted_name(safe_file_name(name), kExtension); }

Result<std::filesystem::path> save_protected_file(const std::filesystem::path& folder, std::string_view name,
                                                  ByteView package) {
    const std::string first = protected_file_name(name);
    // The name ends in the extension, so the last dot is there to be found: "a.pdf.orvapkg" splits
    // into "a.pdf" and ".orvapkg".
    const auto dot = first.rfind('.');
    const std::string_view stem = std::string_view(first).substr(0, dot);
    const std::string_view extension = std::string_view(first).substr(dot);
    for (int number = 1; number <= 999; ++number) {
        // The second try is "a.pdf (2).orvapkg". The stem is cut again to make room for the
        // number, here to 243 bytes at most.
        const std::string candidate = number == 1 ? first
                                                  : fitted_name(stem, " (" + std::to_string(number) + ")" +
                                                                          std::string(extension));
        const auto path = folder / candidate;
        auto created = create_file_exclusive(path, package);
        if (created) return path;
        // Creating the file is itself the test for a free name, with no gap between looking and
        // writing. Only a taken name leads to the next number; any other error would likely
        // repeat, so it is returned.
        if (created.error().error_number() != EEXIST) return fail(created.error());
    }
    // All 999 names were taken.
    return fail(CoreError::io(EEXIST));
}

}  // namespace orva::core
