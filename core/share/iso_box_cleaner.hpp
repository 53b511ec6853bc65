// The ISO base media cleaner (MP4, MOV, HEIF, AVIF): a copy of the file edited in place, where
// creation and change times are zeroed, user-data, metadata and XMP boxes become zeroed "free"
// boxes, and the bytes of Exif and XMP items are zeroed; no box changes size and no byte moves.
#pragma once

#include <cstddef>
#include <span>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// Cleans the children of a "moov", "trak" or "mdia" box that fill `original[begin, end)`, writing
/// into `cleaned` (a copy of `original`): header times zeroed, "udta", "meta" and XMP boxes freed,
/// "trak" and "mdia" cleaned the same way. `Format` when a box is broken.
Status clean_movie_box(ByteView original, std::span<std::uint8_t> cleaned, std::size_t begin, std::size_t end);

/// The ISO base media file cleaned in a copy of the same size. `Format` when its boxes are broken.
Result<SecretBytes> clean_iso_bmff(ByteView file);

}  // namespace orva::core
