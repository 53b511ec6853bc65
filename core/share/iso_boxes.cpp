/*
 * Turns a byte range into a flat list of box positions, without descending into the boxes, and
 * edits a box in place through those positions. The list holds offsets instead of bytes, so the
 * same entries address the original file and an equally sized copy. Callers descend by reading
 * again over a box's content range. Bounds are settled while the list is built, and the other
 * functions here rely on that for the boxes they are given.
 */
#include "share/iso_boxes.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"

namespace orva::core {

Result<std::vector<IsoBox>> read_box_header(ByteView file, std::size_t begin, std::size_t end) {
    if (end > file.size() || begin > end) return fail(CoreError::format());
    std::vector<IsoBox> boxes;
    for (std::size_t at = begin; at < end;) {
        std::size_t left = end - at;
        if (left < 8) return fail(CoreError::format());
        IsoBox box;
        box.start = at;
        std::memcpy(box.type.data(), file.data() + at + 4, 4);
        std::uint64_t size = get_u32(file.data() + at);
        std::size_t header = 8;
        if (size == 1) {
            if (left < 16) return fail(CoreError::format());
            size = get_u64(file.data() + at + 8);
            header = 16;
            box.large_size = true;
        } else if (size == 0) {
            // Size 0 means the box takes the rest of the range, so it is the last one the loop
            // reads.
            size = left;
        }
        if (size > left) return fail(CoreError::format());
        if (box.type_name() == "uuid") header += 16;
        // A size below the header, such as 2 to 7, would leave content past the box's end and make
        // `content_size` wrap. A plain "uuid" box therefore needs at least 8 + 16 = 24 bytes.
        if (size < header) return fail(CoreError::format());
        box.size = static_cast<std::size_t>(size);
        box.content = at + header;
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

bool is_xmp_box(ByteView file, const IsoBox& box) {
    // Stepping back 16 bytes from the content stays inside the box only because `read_box_header`
    // counted the extended type into a "uuid" header, so the type test has to come first.
    return box.type_name() == "uuid" && std::memcmp(file.data() + box.content - 16, kXmpBoxUuid.data(), 16) == 0;
}

const IsoBox* first_box(const std::vector<IsoBox>& boxes, std::string_view type) {
    auto found = std::find_if(boxes.begin(), boxes.end(), [&](const IsoBox& box) { return box.type_name() == type; });
    return found == boxes.end() ? nullptr : &*found;
}

Result<std::uint64_t> read_be_uint(ByteView file, std::size_t at, std::size_t size, std::size_t limit) {
    limit = std::min(limit, file.size());
    // Testing `at` first keeps `limit - at` from wrapping below zero.
    if (at > limit || limit - at < size) return fail(CoreError::format());
    const std::uint8_t* p = file.data() + at;
    switch (size) {
        case 0: return std::uint64_t{0};
        case 2: return std::uint64_t{get_u16(p)};
        case 4: return std::uint64_t{get_u32(p)};
        case 8: return get_u64(p);
        default: return fail(CoreError::format());
    }
}

void free_box(std::span<std::uint8_t> file, const IsoBox& box) {
    std::memcpy(file.data() + box.start + 4, "free", 4);
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(box.start + 8),
              file.begin() + static_cast<std::ptrdiff_t>(box.end()), 0);
    // The fill has just cleared the 64-bit size at offset 8, so it is written back, highest byte
    // first: a size of 0x120 ends in the bytes 01 20. Without it a reader could not find the next
    // box.
    if (box.large_size && box.size >= 16) {
        for (int i = 0; i < 8; ++i)
            file[box.start + 8 + i] = static_cast<std::uint8_t>(std::uint64_t{box.size} >> (56 - 8 * i));
    }
}

}  // namespace orva::core
