/*
 * Rebuilds a JPEG in two passes: the first walks the segments up to the first scan and records
 * which ranges to keep, the second copies those ranges into a new buffer. The orientation is the
 * one value read out of a dropped Exif segment, and it travels through the walk as a plain number
 * until a fresh segment is written for it. Nothing is written until the walk has reached a scan
 * and an end of image has been found, so a broken file yields an error and no partial output.
 */
#include "share/jpeg_cleaner.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kTiffShort = 3;
constexpr std::size_t kMostEntriesSearched = 512;

/// Where one segment lies in the input, from its FF through its last byte.
struct Segment {
    std::size_t start;
    std::size_t size;
};

bool payload_starts_with(ByteView jpeg, Segment segment, std::string_view text) {
    // The 4 skips FF, the marker and the two length bytes.
    return segment.size >= 4 + text.size() &&
           std::memcmp(jpeg.data() + segment.start + 4, text.data(), text.size()) == 0;
}

using namespace std::string_view_literals;

/// Whether an application or comment segment stays; an Exif segment's orientation is taken on
/// the way out.
bool keep_segment(ByteView jpeg, std::uint8_t marker, Segment segment, std::uint8_t& orientation) {
    switch (marker) {
        case 0xE1:
            if (segment.size >= 10 && payload_starts_with(jpeg, segment, "Exif\0\0"sv)) {
                // The TIFF bytes begin after 4 bytes of segment head and the 6 of "Exif\0\0".
                // Offsets inside them count from there, hence the subspan. A later Exif segment
                // with a usable orientation replaces an earlier one; one without leaves the value
                // alone.
                auto found = jpeg_exif_orientation(jpeg.subspan(segment.start + 10, segment.size - 10));
                if (found) orientation = *found;
            }
            return false;
        case 0xE2: return segment.size >= 16 && payload_starts_with(jpeg, segment, "ICC_PROFILE\0"sv);
        case 0xEE: return segment.size >= 9 && payload_starts_with(jpeg, segment, "Adobe"sv);
        case 0xFE: return false;
        // E3 to EF go, except EE, which was decided above. Other markers, such as the quantization
        // and Huffman tables and the frame header, stay because the scan cannot be decoded without
        // them.
        default: return !(marker >= 0xE3 && marker <= 0xEF);
    }
}

/// The Exif segment that holds only the orientation, big-endian.
void put_orientation_segment(SecretBytes& out, std::uint8_t orientation) {
    // The length 0x22 is 34: 2 for itself, 6 for "Exif\0\0" and 26 of TIFF (8 header, 2 entry
    // count, 12 for one entry, 4 for the next directory's offset). The array stops after the high
    // byte of the value, so the orientation byte completes it; two bytes of padding and a zero
    // offset follow, 36 bytes in all with the marker.
    static constexpr std::uint8_t kHead[] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00,
                                             0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
                                             0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00};
    put_bytes(out, ByteView(kHead, sizeof kHead));
    put_u8(out, orientation);
    put_u16(out, 0);
    put_u32(out, 0);
}

/// The position of the first FF D9 at or after `from`, or none.
std::optional<std::size_t> find_end_of_image(ByteView jpeg, std::size_t from) {
    // Inside entropy-coded data an FF byte is followed by a stuffed 00 or a restart marker, so FF
    // D9 does not occur there as picture data.
    for (std::size_t at = from; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xD9) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> tiff_u16(ByteView tiff, std::size_t at, bool little_endian) {
    // Offsets come from the file and may lie far outside it; comparing `at` first keeps the
    // subtraction from wrapping.
    if (at > tiff.size() || tiff.size() - at < 2) return std::nullopt;
    const std::uint8_t* p = tiff.data() + at;
    return little_endian ? get_u16_le(p) : get_u16(p);
}

std::optional<std::uint32_t> tiff_u32(ByteView tiff, std::size_t at, bool little_endian) {
    if (at > tiff.size() || tiff.size() - at < 4) return std::nullopt;
    const std::uint8_t* p = tiff.data() + at;
    return little_endian ? get_u32_le(p) : get_u32(p);
}

std::optional<std::uint8_t> jpeg_exif_orientation(ByteView tiff) {
    if (tiff.size() < 4) return std::nullopt;
    bool little_endian;
    if (tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == '*' && tiff[3] == 0) {
        little_endian = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == '*') {
        little_endian = false;
    } else {
        return std::nullopt;
    }
    auto directory = tiff_u32(tiff, 4, little_endian);
    if (!directory) return std::nullopt;
    auto count = tiff_u16(tiff, *directory, little_endian);
    if (!count || *count == 0) return std::nullopt;
    // The count can be as high as 65,535; the cap bounds the work, and an orientation entry beyond
    // the first 512 is not found.
    std::size_t entries = std::min<std::size_t>(*count, kMostEntriesSearched);
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, the
        // second one starts at 8 + 2 + 12 = 22.
        std::size_t entry = std::size_t{*directory} + 2 + 12 * i;
        auto tag = tiff_u16(tiff, entry, little_endian);
        if (!tag) return std::nullopt;
        if (*tag != kOrientationTag) continue;
        auto type = tiff_u16(tiff, entry + 2, little_endian);
        auto values = tiff_u32(tiff, entry + 4, little_endian);
        if (!type || !values) return std::nullopt;
        // An entry of the wrong type or count is passed over and the search goes on, while a value
        // outside 1 to 8 in a well-formed entry ends it.
        if (*type != kTiffShort || *values != 1) continue;
        // A single 16-bit value sits in the entry itself, in the first two bytes of its value
        // field, so no offset is followed.
        auto value = tiff_u16(tiff, entry + 8, little_endian);
        if (!value || *value == 0 || *value > 8) return std::nullopt;
        return static_cast<std::uint8_t>(*value);
    }
    return std::nullopt;
}

Result<SecretBytes> clean_jpeg(ByteView jpeg) {
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return fail(CoreError::format());
    std::uint8_t orientation = 1;
    std::optional<Segment> jfif;
    std::vector<Segment> kept;
    std::size_t at = 2;
    std::size_t scan_start = 0;
    for (;;) {
        if (at >= jpeg.size() || jpeg[at] != 0xFF) return fail(CoreError::format());
        while (at + 1 < jpeg.size() && jpeg[at + 1] == 0xFF) ++at;  // fill bytes
        if (at + 1 >= jpeg.size()) return fail(CoreError::format());
        // `at` now stands on the last FF before the marker, so a recorded segment starts there and
        // extra fill bytes are not copied.
        std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xDA) {
            scan_start = at;
            break;
        }
        if (marker == 0xD9) return fail(CoreError::format());
        // TEM and the restart markers stand alone with no length field; reading one would misplace
        // everything after them.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (jpeg.size() - at < 4) return fail(CoreError::format());
        std::size_t length = get_u16(jpeg.data() + at + 2);
        // The length counts its own two bytes but not the marker, so 16 means an 18-byte segment;
        // below 2 it could not even cover itself.
        if (length < 2 || jpeg.size() - at - 2 < length) return fail(CoreError::format());
        Segment segment{at, length + 2};
        at += segment.size;
        if (marker == 0xE0) {
            // E0 segments are settled here and never reach `keep_segment`, whose default would
            // keep them: later JFIF segments and other E0 kinds are dropped.
            if (!jfif && segment.size >= 9 && payload_starts_with(jpeg, segment, "JFIF\0"sv)) jfif = segment;
            continue;
        }
        if (keep_segment(jpeg, marker, segment, orientation)) kept.push_back(segment);
    }
    auto end_of_image = find_end_of_image(jpeg, scan_start);
    if (!end_of_image) return fail(CoreError::format());

    SecretBytes out;
    out.reserve(jpeg.size());
    put_u8(out, 0xFF);
    put_u8(out, 0xD8);
    if (jfif) put_bytes(out, jpeg.subspan(jfif->start, jfif->size));
    // 1 is the upright default, so it needs no segment.
    if (orientation >= 2) put_orientation_segment(out, orientation);
    for (const auto& segment : kept) put_bytes(out, jpeg.subspan(segment.start, segment.size));
    // The + 2 takes in FF D9 itself; bytes after it are left out of the result.
    put_bytes(out, jpeg.subspan(scan_start, *end_of_image + 2 - scan_start));
    return out;
}

}  // namespace orva::core
