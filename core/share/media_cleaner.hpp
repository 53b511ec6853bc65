// Removing hidden details from pictures and movies: `clean_media` picks the file's format by its
// first bytes and hands it to the JPEG, PNG, WebP or ISO base media cleaner.
#pragma once

#include <cstddef>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The largest input `clean_media` takes: 256 MiB.
inline constexpr std::size_t kMaxMediaBytes = 268'435'456;

/// What `clean_media` gives back.
struct CleanedMedia {
    /// The cleaned file, or a copy of the input when its format is not one of the four.
    SecretBytes bytes;
    /// True when the format was none of JPEG, PNG, WebP and ISO base media (empty input too);
    /// false when the file was cleaned, even if nothing had to be removed.
    bool unchanged = false;
};

/// The formats `clean_media` tells apart.
enum class MediaFormat { Other, Jpeg, Png, Webp, IsoBmff };

/// The format the first bytes name; `Other` for anything the cleaner does not handle.
MediaFormat media_format(ByteView bytes);

/// The file without its camera, owner, place and time details; picture and sound data are copied
/// byte for byte. `Rejected` ("the file is too big to clean") above `kMaxMediaBytes`; `Format`
/// when a file of a known format has a broken structure. The input is never modified.
Result<CleanedMedia> clean_media(ByteView bytes);

}  // namespace orva::core
