/*
 * Rebuilds a WebP file chunk by chunk without its EXIF and XMP chunks, then corrects the header to
 * match. Bytes after the declared RIFF end are dropped.
 */
#include "share/webp_cleaner.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

constexpr std::uint8_t kExifAndXmpFlags = 0x08 | 0x04;

}  // namespace

Result<SecretBytes> clean_webp(ByteView webp) {
    if (webp.size() < 12 || std::memcmp(webp.data(), "RIFF", 4) != 0 || std::memcmp(webp.data() + 8, "WEBP", 4) != 0) {
        return fail(CoreError::format());
    }
    // The size field leaves out the first 8 bytes: a value of 4 means the file ends at 12, with no
    // chunks.
    std::size_t riff_end = std::size_t{get_u32_le(webp.data() + 4)} + 8;
    if (riff_end < 12 || riff_end > webp.size()) return fail(CoreError::format());

    SecretBytes out;
    put_text(out, "RIFF");
    put_u32(out, 0);  // the size, written once the chunks are in
    put_text(out, "WEBP");
    for (std::size_t at = 12; at < riff_end;) {
        if (webp.size() - at < 8) return fail(CoreError::format());
        std::size_t data_size = get_u32_le(webp.data() + at + 4);
        // Odd data is followed by a padding byte: 5 bytes of data make a chunk of 14.
        std::size_t chunk_size = 8 + data_size + (data_size & 1);
        if (riff_end - at < chunk_size) return fail(CoreError::format());
        std::string_view type = as_text(webp.subspan(at, 4));
        if (type != "EXIF" && type != "XMP ") {
            std::size_t copied_at = out.size();
            put_bytes(out, webp.subspan(at, chunk_size));
            // Clears the flags of the dropped chunks, so 0x2C becomes 0x20; an empty chunk has no
            // flag byte.
            if (type == "VP8X" && data_size > 0) out[copied_at + 8] &= static_cast<std::uint8_t>(~kExifAndXmpFlags);
        }
        at += chunk_size;
    }
    std::uint32_t riff_size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
    return out;
}

}  // namespace orva::core
