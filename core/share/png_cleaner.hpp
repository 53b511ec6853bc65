// The PNG cleaner: the critical chunks and the ancillary chunks that change how the picture looks
// are copied whole; text, Exif, time stamps and every other ancillary chunk are dropped.
#pragma once

#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The eight bytes every PNG file begins with.
inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

/// The PNG file cleaned: the signature, IHDR, then every kept chunk through IEND; bytes after IEND
/// are dropped and CRCs copied as they are. `Format` when a chunk does not fit or IEND is missing.
Result<SecretBytes> clean_png(ByteView png);

}  // namespace orva::core
