// The WebP cleaner: the RIFF chunks are copied without the EXIF and XMP chunks, and the extended
// header's flags no longer announce them.
#pragma once

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The WebP file cleaned: "RIFF", the new size, "WEBP" and every chunk but "EXIF" and "XMP "
/// (pad bytes included); bytes after the RIFF size are dropped. `Format` when the RIFF size or a
/// chunk does not fit.
Result<SecretBytes> clean_webp(ByteView webp);

}  // namespace orva::core
