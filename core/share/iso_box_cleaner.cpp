#include "share/iso_box_cleaner.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "share/heif_item_cleaner.hpp"
#include "share/iso_boxes.hpp"

namespace orva::core {

namespace {

/// Zeroes the creation and modification times of an "mvhd", "tkhd" or "mdhd" box: 32-bit in
/// version 0, 64-bit in version 1, right after the version and flags.
Status zero_header_times(ByteView original, std::span<std::uint8_t> cleaned, const IsoBox& box) {
    if (box.content_size() < 1) return fail(CoreError::format());
    std::uint8_t version = original[box.content];
    std::size_t times = version == 0 ? 8 : version == 1 ? 16 : 0;
    if (times == 0 || box.content_size() < 4 + times) return fail(CoreError::format());
    auto first = cleaned.begin() + static_cast<std::ptrdiff_t>(box.content + 4);
    std::fill(first, first + static_cast<std::ptrdiff_t>(times), 0);
    return {};
}

}  // namespace

Status clean_movie_box(ByteView original, std::span<std::uint8_t> cleaned, std::size_t begin, std::size_t end) {
    // The "trak" and "mdia" boxes inside wait in a list rather than on the call stack: a file
    // may nest them millions deep.
    std::vector<std::pair<std::size_t, std::size_t>> waiting = {{begin, end}};
    while (!waiting.empty()) {
        auto [from, to] = waiting.back();
        waiting.pop_back();
        auto children = ORVA_TRY(read_box_header(original, from, to));
        for (const auto& child : children) {
            auto type = child.type_name();
            if (type == "mvhd" || type == "tkhd" || type == "mdhd") {
                ORVA_TRY(zero_header_times(original, cleaned, child));
            } else if (type == "udta" || type == "meta" || is_xmp_box(original, child)) {
                free_box(cleaned, child);
            } else if (type == "trak" || type == "mdia") {
                waiting.emplace_back(child.content, child.end());
            }
        }
    }
    return {};
}

Result<SecretBytes> clean_iso_bmff(ByteView file) {
    auto boxes = ORVA_TRY(read_box_header(file, 0, file.size()));
    SecretBytes cleaned = to_secret(file);
    for (const auto& box : boxes) {
        auto type = box.type_name();
        if (type == "moov") {
            ORVA_TRY(clean_movie_box(file, cleaned, box.content, box.end()));
        } else if (type == "meta") {
            ORVA_TRY(clean_heif_items(file, cleaned, box));
        } else if (is_xmp_box(file, box)) {
            free_box(cleaned, box);
        }
    }
    return cleaned;
}

}  // namespace orva::core
