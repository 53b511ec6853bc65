// The JPEG cleaner: the segments in front of the first scan are rebuilt without the application
// segments that carry details (Exif, XMP, IPTC, comments), keeping the picture's orientation in a
// small Exif segment of its own; the scan data is copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The 16-bit TIFF integer at `at` in the file's byte order; none when it lies past the bytes.
std::optional<std::uint16_t> tiff_u16(ByteView tiff, std::size_t at, bool little_endian);
/// The 32-bit TIFF integer at `at` in the file's byte order; none when it lies past the bytes.
std::optional<std::uint32_t> tiff_u32(ByteView tiff, std::size_t at, bool little_endian);

/// The orientation (1 to 8) the first directory of the TIFF bytes of an Exif segment gives; none
/// when the bytes are no TIFF, hold no usable orientation entry or end too soon.
std::optional<std::uint8_t> jpeg_exif_orientation(ByteView tiff);

/// The JPEG file cleaned: start of image, the first JFIF segment, an orientation segment when the
/// picture is turned, the kept segments in order, and the bytes from the first scan through the
/// first end of image after it. `Format` when the segments or the scan are broken.
Result<SecretBytes> clean_jpeg(ByteView jpeg);

}  // namespace orva::core
