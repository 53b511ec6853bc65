#include "share/heif_item_cleaner.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace orva::core {

namespace {

constexpr std::string_view kXmpContentType = "application/rdf+xml";

/// The id of the item an "infe" box marks for blanking (an Exif item, or a "mime" item of XMP),
/// or none; versions 0 and 1 carry no item type and mark nothing. `Format` when the entry's
/// fields run past it.
Result<std::optional<std::uint32_t>> marked_item(ByteView file, const IsoBox& entry) {
    std::size_t limit = entry.end();
    std::size_t at = entry.content;
    auto version = ORVA_TRY(read_be_uint(file, at, 4, limit)) >> 24;
    if (version < 2) return std::optional<std::uint32_t>();
    at += 4;
    std::size_t id_size = version == 2 ? 2 : 4;
    auto id = static_cast<std::uint32_t>(ORVA_TRY(read_be_uint(file, at, id_size, limit)));
    at += id_size;
    ORVA_TRY(read_be_uint(file, at, 2, limit));  // protection index
    at += 2;
    ORVA_TRY(read_be_uint(file, at, 4, limit));
    std::string_view item_type(reinterpret_cast<const char*>(file.data() + at), 4);
    at += 4;
    if (item_type == "Exif") return std::optional<std::uint32_t>(id);
    if (item_type != "mime") return std::optional<std::uint32_t>();
    std::string_view rest(reinterpret_cast<const char*>(file.data() + at), limit - at);
    auto name_end = rest.find('\0');
    if (name_end == std::string_view::npos || name_end + 1 == rest.size()) return std::optional<std::uint32_t>();
    auto content_type = rest.substr(name_end + 1);
    content_type = content_type.substr(0, content_type.find('\0'));
    if (content_type == kXmpContentType) return std::optional<std::uint32_t>(id);
    return std::optional<std::uint32_t>();
}

/// The ids of the items the "iinf" box marks; `Format` when its entries do not add up.
Result<std::vector<std::uint32_t>> marked_items(ByteView file, const IsoBox& iinf) {
    std::size_t limit = iinf.end();
    auto version = ORVA_TRY(read_be_uint(file, iinf.content, 4, limit)) >> 24;
    std::size_t count_size = version == 0 ? 2 : 4;
    auto count = ORVA_TRY(read_be_uint(file, iinf.content + 4, count_size, limit));
    auto entries = ORVA_TRY(read_box_header(file, iinf.content + 4 + count_size, limit));
    if (entries.size() != count) return fail(CoreError::format());
    std::vector<std::uint32_t> marked;
    for (const auto& entry : entries) {
        if (entry.type_name() != "infe") continue;
        auto id = ORVA_TRY(marked_item(file, entry));
        if (id) marked.push_back(*id);
    }
    return marked;
}

/// The sizes of the fields of an "iloc" box, from its version and its 16-bit size field.
struct LocationLayout {
    std::uint64_t version = 0;
    std::size_t offset_size = 0;
    std::size_t length_size = 0;
    std::size_t base_offset_size = 0;
    std::size_t index_size = 0;
    std::size_t id_size = 2;
};

Result<std::size_t> field_size(unsigned nibble) {
    if (nibble != 0 && nibble != 4 && nibble != 8) return fail(CoreError::format());
    return std::size_t{nibble};
}

/// Reads `size` bytes at `at` and moves past them.
struct FieldReader {
    ByteView file;
    std::size_t at;
    std::size_t limit;

    Result<std::uint64_t> next(std::size_t size) {
        auto value = ORVA_TRY(read_be_uint(file, at, size, limit));
        at += size;
        return value;
    }
};

/// Where the extents of a blanked item start counting from, and how far they may reach.
struct ExtentBase {
    std::uint64_t start;
    std::uint64_t limit;
};

Result<ExtentBase> extent_base(unsigned method, const IsoBox* idat, std::uint64_t base_offset, std::size_t file_size) {
    if (method == 0) return ExtentBase{base_offset, file_size};
    if (method != 1 || idat == nullptr) return fail(CoreError::format());
    if (base_offset > std::numeric_limits<std::uint64_t>::max() - idat->content) return fail(CoreError::format());
    return ExtentBase{idat->content + base_offset, idat->end()};
}

/// A range of the file to zero, from `start` up to `end`.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
};

Result<ByteRange> extent_range(ExtentBase base, std::uint64_t offset, std::uint64_t length) {
    auto max = std::numeric_limits<std::uint64_t>::max();
    if (offset > max - base.start) return fail(CoreError::format());
    std::uint64_t start = base.start + offset;
    std::uint64_t end = base.limit;
    if (length != 0) {
        if (length > max - start) return fail(CoreError::format());
        end = start + length;
    }
    if (end < start || end > base.limit) return fail(CoreError::format());
    return ByteRange{start, end};
}

/// Zeroes the union of the ranges, each byte once: extents may overlap or repeat, and zeroing
/// each one in turn would cost the file's size per extent.
void zero_ranges(std::span<std::uint8_t> cleaned, std::vector<ByteRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::uint64_t zeroed_to = 0;
    for (const auto& range : ranges) {
        std::uint64_t from = std::max(range.start, zeroed_to);
        if (from >= range.end) continue;
        std::fill(cleaned.begin() + static_cast<std::ptrdiff_t>(from),
                  cleaned.begin() + static_cast<std::ptrdiff_t>(range.end), 0);
        zeroed_to = range.end;
    }
}

/// Walks the "iloc" box and gives the ranges of every extent of the marked items (`marked` sorted).
Result<std::vector<ByteRange>> marked_ranges(ByteView file, const IsoBox& iloc, const IsoBox* idat,
                                             const std::vector<std::uint32_t>& marked) {
    FieldReader in{file, iloc.content, iloc.end()};
    LocationLayout layout;
    layout.version = ORVA_TRY(in.next(4)) >> 24;
    if (layout.version > 2) return fail(CoreError::format());
    auto sizes = static_cast<unsigned>(ORVA_TRY(in.next(2)));
    layout.offset_size = ORVA_TRY(field_size(sizes >> 12));
    layout.length_size = ORVA_TRY(field_size((sizes >> 8) & 0xF));
    layout.base_offset_size = ORVA_TRY(field_size((sizes >> 4) & 0xF));
    if (layout.version >= 1) layout.index_size = ORVA_TRY(field_size(sizes & 0xF));
    if (layout.version == 2) layout.id_size = 4;
    // With no extent fields at all, every extent of an item reads nothing and is the same range:
    // one stands for all, so that 65,535 of them cost no more than one.
    bool extents_read_nothing = layout.index_size + layout.offset_size + layout.length_size == 0;
    std::vector<ByteRange> ranges;
    auto items = ORVA_TRY(in.next(layout.id_size));
    for (std::uint64_t item = 0; item < items; ++item) {
        auto id = ORVA_TRY(in.next(layout.id_size));
        unsigned method = 0;
        if (layout.version >= 1) method = static_cast<unsigned>(ORVA_TRY(in.next(2)) & 0xF);
        ORVA_TRY(in.next(2));  // data reference index
        auto base_offset = ORVA_TRY(in.next(layout.base_offset_size));
        auto extents = ORVA_TRY(in.next(2));
        bool blank = std::binary_search(marked.begin(), marked.end(), static_cast<std::uint32_t>(id));
        if (extents_read_nothing) extents = std::min<std::uint64_t>(extents, 1);
        for (std::uint64_t extent = 0; extent < extents; ++extent) {
            ORVA_TRY(in.next(layout.index_size));
            auto offset = ORVA_TRY(in.next(layout.offset_size));
            auto length = ORVA_TRY(in.next(layout.length_size));
            if (!blank) continue;
            auto base = ORVA_TRY(extent_base(method, idat, base_offset, file.size()));
            ranges.push_back(ORVA_TRY(extent_range(base, offset, length)));
        }
    }
    return ranges;
}

}  // namespace

Status clean_heif_items(ByteView original, std::span<std::uint8_t> cleaned, const IsoBox& meta) {
    if (meta.content_size() < 4) return fail(CoreError::format());
    auto children = ORVA_TRY(read_box_header(original, meta.content + 4, meta.end()));
    const IsoBox* iinf = first_box(children, "iinf");
    const IsoBox* iloc = first_box(children, "iloc");
    if (iinf == nullptr || iloc == nullptr) return {};
    auto marked = ORVA_TRY(marked_items(original, *iinf));
    std::sort(marked.begin(), marked.end());
    auto ranges = ORVA_TRY(marked_ranges(original, *iloc, first_box(children, "idat"), marked));
    zero_ranges(cleaned, ranges);
    return {};
}

}  // namespace orva::core
