// Reading ISO base media boxes (MP4, MOV, HEIF, AVIF): the run of boxes in a range of the file,
// big-endian fields bounded by a limit, and turning a box into zeroed free space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The extended type of a "uuid" box that holds XMP.
inline constexpr std::array<std::uint8_t, 16> kXmpBoxUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                             0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

/// Where one box lies in the file.
struct IsoBox {
    std::size_t start = 0;    ///< its first byte
    std::size_t size = 0;     ///< the whole box, header included
    std::size_t content = 0;  ///< the first byte after the header (and a "uuid" box's extended type)
    std::array<char, 4> type{};
    bool large_size = false;  ///< the size is in the 64-bit form (size field 1)

    std::size_t end() const { return start + size; }
    std::size_t content_size() const { return end() - content; }
    std::string_view type_name() const { return {type.data(), type.size()}; }
};

/// The boxes that fill `file[begin, end)`, one after another. `Format` when a header does not fit,
/// a box runs past `end` or is smaller than its own header.
Result<std::vector<IsoBox>> read_box_header(ByteView file, std::size_t begin, std::size_t end);

/// True for a "uuid" box whose extended type is the XMP one.
bool is_xmp_box(ByteView file, const IsoBox& box);

/// The first box of the type, or none.
const IsoBox* first_box(const std::vector<IsoBox>& boxes, std::string_view type);

/// The unsigned big-endian field of `size` bytes (0, 2, 4 or 8) at `at`; a field of size 0 reads
/// as 0. `Format` when it runs past `limit`.
Result<std::uint64_t> read_be_uint(ByteView file, std::size_t at, std::size_t size, std::size_t limit);

/// Turns the box into a "free" box of the same size whose content is zero; a box in the 64-bit
/// size form keeps its size field.
void free_box(std::span<std::uint8_t> file, const IsoBox& box);

}  // namespace orva::core
