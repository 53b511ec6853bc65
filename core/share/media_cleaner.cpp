/*
 * Recognizes a file by its leading bytes and passes it to the cleaner for that format, which
 * builds a separate result. An error from a cleaner is returned at once, so a recognized but
 * broken file is never handed back as unchanged.
 */
#include "share/media_cleaner.hpp"

#include <cstring>

#include "share/iso_box_cleaner.hpp"
#include "share/jpeg_cleaner.hpp"
#include "share/png_cleaner.hpp"
#include "share/webp_cleaner.hpp"

namespace orva::core {

namespace {

bool starts_with_at(ByteView bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

MediaFormat media_format(ByteView bytes) {
    if (bytes.size() < 3) return MediaFormat::Other;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return MediaFormat::Jpeg;
    if (starts_with_at(bytes, 0, kPngSignature)) return MediaFormat::Png;
    // Bytes 4 to 7 hold the RIFF size and are not compared.
    if (bytes.size() >= 12 && starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, "WEBP")) {
        return MediaFormat::Webp;
    }
    // The first four bytes are the box size and may vary, so the type is matched at offset 4,
    // which takes at least 8 bytes.
    if (starts_with_at(bytes, 4, "ftyp")) return MediaFormat::IsoBmff;
    return MediaFormat::Other;
}

Result<CleanedMedia> clean_media(ByteView bytes) {
    // Checked before the format, so the limit also covers files that would only be copied.
    if (bytes.size() > kMaxMediaBytes) return fail(CoreError::rejected("the file is too big to clean"));
    CleanedMedia cleaned;
    switch (media_format(bytes)) {
        case MediaFormat::Jpeg: cleaned.bytes = ORVA_TRY(clean_jpeg(bytes)); break;
        case MediaFormat::Png: cleaned.bytes = ORVA_TRY(clean_png(bytes)); break;
        case MediaFormat::Webp: cleaned.bytes = ORVA_TRY(clean_webp(bytes)); break;
        case MediaFormat::IsoBmff: cleaned.bytes = ORVA_TRY(clean_iso_bmff(bytes)); break;
        case MediaFormat::Other:
            cleaned.bytes = to_secret(bytes);
            cleaned.unchanged = true;
            break;
    }
    return cleaned;
}

}  // namespace orva::core
