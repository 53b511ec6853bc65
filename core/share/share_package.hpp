// Share packages: one file sealed for someone else under a fresh 32-byte share key, segment by
// segment with XChaCha20-Poly1305 ("ORSH1"), with `ShareMeta`, `OpenedShare`, the share id, the
// two size limits and `ShareError`, which the nearby server reports through as well.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace orva::core {

/// The largest file a nearby link carries: 8 MiB less 4 KiB.
inline constexpr std::uint64_t kLinkShareLimit = 8'384'512;
/// The largest file a protected file carries: 64 MiB.
inline constexpr std::uint64_t kProtectedShareLimit = 67'108'864;
/// Content bytes in every content segment but the last.
inline constexpr std::size_t kShareSegmentBytes = 1'048'576;

/// The failures of share packages and nearby links; `share_error_text` gives their texts.
enum class ShareError : std::uint8_t {
    Damaged = 0,       // the package does not open with this key (or breaks the limit)
    TooBig = 1,        // larger than the limit, or a size that is not the content's
    BadName = 2,       // the name breaks the name rule
    NotLocal = 3,      // the nearby server's address is not a local network address
    CannotListen = 4,  // the nearby server could not open its listener
    NoRandom = 5,      // no secure random numbers
};

/// The fixed English text of a `ShareError`.
std::string_view share_error_text(ShareError error);

template <typename T>
using ShareResult = std::expected<T, ShareError>;

/// Flag bits of a package.
inline constexpr std::uint8_t kShareViewOnly = 1;
inline constexpr std::uint8_t kShareOneTime = 2;

/// What the writer is given and the reader returns beside the content.
struct ShareMeta {
    std::string name;
    std::uint64_t size = 0;
    /// Unix seconds when the package was made.
    std::uint64_t created = 0;
    /// Unix seconds after which it must not be opened; 0 means never.
    std::uint64_t expires = 0;
    /// Bit 0 view only, bit 1 one time.
    std::uint8_t flags = 0;
};

/// An opened package: its metadata and its content.
struct OpenedShare {
    ShareMeta meta;
    SecretBytes content;
};

/// True when `name` may travel in a package: 1 to 255 bytes of valid UTF-8 without C0 or C1
/// control characters, "/" or "\".
bool is_share_name(std::string_view name);

/// Seals `content` under `share_key`. `TooBig` when `meta.size` exceeds `limit` or is not the
/// content's length, `BadName` for a name that breaks the name rule, `Damaged` when encryption
/// fails. The flags are masked to their two bits.
ShareResult<Bytes> seal_share_package(const Key32& share_key, const ShareMeta& meta, ByteView content,
                                      std::uint64_t limit);

/// Opens a package sealed under `share_key` whose size is at most `limit`. Every kind of damage,
/// a wrong key or a wrong limit gives `Damaged`, and nothing of the content leaves. The expiry is
/// not looked at: the caller decides.
ShareResult<OpenedShare> open_share_package(const Key32& share_key, ByteView package, std::uint64_t limit);

/// The 32 lowercase hex characters that name the package of `share_key` without revealing it.
std::string share_id(const Key32& share_key);

/// True for at least 9 bytes beginning "ORSH1".
bool is_share_package(ByteView bytes);

}  // namespace orva::core
