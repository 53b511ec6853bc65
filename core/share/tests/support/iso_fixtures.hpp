// Test helpers: ISO base media boxes built by hand, and a small HEIF file whose Exif item lives in
// "idat" and whose XMP item lives in "mdat".
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/bytes.hpp"
#include "share/iso_boxes.hpp"

namespace orva::test {

inline core::Bytes join(std::initializer_list<core::Bytes> parts) {
    core::Bytes out;
    for (const auto& part : parts) core::put_bytes(out, part);
    return out;
}

// The size field counts its own 8-byte header, so an empty box states 8. The type must have four
// characters, as it is written just as given.
inline core::Bytes box(std::string_view type, const core::Bytes& content) {
    core::Bytes out;
    core::put_u32(out, static_cast<std::uint32_t>(8 + content.size()));
    core::put_text(out, type);
    core::put_bytes(out, content);
    return out;
}

// Puts a version byte and three zero flag bytes before the content, which makes the header 12
// bytes in all.
inline core::Bytes full_box(std::string_view type, std::uint8_t version, const core::Bytes& content) {
    return box(type, join({core::Bytes{version, 0, 0, 0}, content}));
}

// A "uuid" box carries its real type as 16 bytes at the start of its content, so the XMP begins 24
// bytes into the box.
inline core::Bytes xmp_uuid_box(const core::Bytes& content) {
    return box("uuid", join({core::Bytes(core::kXmpBoxUuid.begin(), core::kXmpBoxUuid.end()), content}));
}

/// What a freed box reads as: its size, "free" and zeros.
inline core::Bytes freed(const core::Bytes& original) {
    // The size stays so that the boxes after it keep their places. The original must have at least
    // the 8 bytes of a header.
    core::Bytes out(original.size(), 0);
    std::copy(original.begin(), original.begin() + 4, out.begin());
    std::copy_n("free", 4, out.begin() + 4);
    return out;
}

/// A HEIF file: a picture item and an XMP "mime" item in "mdat", and an Exif item in "idat"
/// (construction method 1) or after them in "mdat"; with where each item's bytes lie.
struct HeifFixture {
    core::Bytes file;
    std::size_t picture_at = 0, picture_size = 0;
    std::size_t exif_at = 0, exif_size = 0;
    std::size_t xmp_at = 0, xmp_size = 0;
};

// A version 2 item entry: the id, a protection index of zero, the four-letter type, then the tail.
// The tail has the item's zero-ended name and, for "mime", its content type.
inline core::Bytes item_entry(std::uint16_t id, std::string_view type, std::string_view tail) {
    core::Bytes content;
    core::put_u16(content, id);
    core::put_u16(content, 0);
    core::put_text(content, type);
    core::put_text(content, tail);
    return full_box("infe", 2, content);
}

enum class ExifIn { Idat, Mdat };

inline HeifFixture heif_fixture(const core::Bytes& picture, const core::Bytes& exif, const core::Bytes& xmp,
                                ExifIn exif_in = ExifIn::Idat) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the zeros inside the literal; a plain C string would end at the first
    // one. The box comes to 24 bytes.
    core::Bytes ftyp = box("ftyp", core::to_bytes("heic\0\0\0\0mif1heic"sv));
    core::Bytes entries;
    core::put_u16(entries, 3);
    core::put_bytes(entries, item_entry(1, "hvc1", "\0"sv));
    core::put_bytes(entries, item_entry(2, "Exif", "\0"sv));
    core::put_bytes(entries, item_entry(3, "mime", "XMP\0application/rdf+xml\0"sv));
    core::Bytes iinf = full_box("iinf", 0, entries);
    // The item locations are file offsets into "mdat", which follows "meta", so they depend on the
    // size of the box that holds them. Being a function of the offset lets the box be built twice.
    auto meta_with = [&](std::uint32_t mdat_data) {
        core::Bytes locations = {0x44, 0x00};  // offsets and lengths of 4 bytes, no base offset, no index
        core::put_u16(locations, 3);
        // One location entry: id, construction method, data reference 0 for this same file, one
        // extent, then its offset and length. Method 0 counts the offset from the start of the
        // file, method 1 from the start of the "idat" content.
        auto item = [&](std::uint16_t id, std::uint16_t method, std::uint32_t offset, std::size_t length) {
            core::put_u16(locations, id);
            core::put_u16(locations, method);
            core::put_u16(locations, 0);
            core::put_u16(locations, 1);
            core::put_u32(locations, offset);
            core::put_u32(locations, static_cast<std::uint32_t>(length));
        };
        item(1, 0, mdat_data, picture.size());
        if (exif_in == ExifIn::Idat) {
            item(2, 1, 0, exif.size());
        } else {
            // In "mdat" the Exif comes after the picture and the XMP, the order in which the data
            // is joined below.
            item(2, 0, mdat_data + static_cast<std::uint32_t>(picture.size() + xmp.size()), exif.size());
        }
        item(3, 0, mdat_data + static_cast<std::uint32_t>(picture.size()), xmp.size());
        core::Bytes children = join({full_box("hdlr", 0, core::to_bytes("\0\0\0\0pict\0\0\0\0\0\0\0\0\0\0\0\0\0"sv)),
                                     full_box("pitm", 0, {0, 1}), iinf, full_box("iloc", 1, locations)});
        // "idat" has to be the last child, because the Exif's place is later worked out from the
        // end of "meta".
        if (exif_in == ExifIn::Idat) core::put_bytes(children, box("idat", exif));
        return full_box("meta", 0, children);
    };
    // A first build with offset 0 just measures the box. The offsets are fixed four-byte fields,
    // so the second build has the same size.
    std::size_t meta_size = meta_with(0).size();
    HeifFixture fixture;
    // The 8 is the header of "mdat". With the 24 bytes of "ftyp", a "meta" of 300 bytes would put
    // the picture at 332.
    std::size_t mdat_data = ftyp.size() + meta_size + 8;
    core::Bytes meta = meta_with(static_cast<std::uint32_t>(mdat_data));
    core::Bytes data = join({picture, xmp});
    if (exif_in == ExifIn::Mdat) core::put_bytes(data, exif);
    fixture.file = join({ftyp, meta, box("mdat", data)});
    fixture.picture_at = mdat_data;
    fixture.picture_size = picture.size();
    // Either way the Exif is the last thing in its container: the end of "meta" for "idat", the
    // end of the file for "mdat".
    fixture.exif_at = exif_in == ExifIn::Idat ? ftyp.size() + meta.size() - exif.size()
                                              : fixture.file.size() - exif.size();
    fixture.exif_size = exif.size();
    fixture.xmp_at = mdat_data + picture.size();
    fixture.xmp_size = xmp.size();
    return fixture;
}

}  // namespace orva::test

namespace orva::test {

/// A sound-only movie with times in its movie, track and media headers and nothing else of
/// note; tools may write their metadata into it.
inline core::Bytes movie_fixture(const core::Bytes& frames) {
    using namespace std::string_view_literals;
    constexpr std::uint32_t kCreated = 0xE0000000u;
    // Version 0 headers have 32-bit times. The modification time is one more than the creation
    // time, so a test can tell the two apart.
    auto times = [&](core::Bytes& out) {
        core::put_u32(out, kCreated);
        core::put_u32(out, kCreated + 1);
    };
    auto matrix = [](core::Bytes& out) {
        for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) core::put_u32(out, v);
    };
    core::Bytes mvhd;
    times(mvhd);
    // A timescale of 1000 and a duration of 2000 make two seconds. The media header says the same
    // with 16000 at 8000 per second.
    core::put_u32(mvhd, 1000);
    core::put_u32(mvhd, 2000);
    core::put_bytes(mvhd, core::Bytes{0, 1, 0, 0, 1, 0});
    mvhd.resize(mvhd.size() + 10, 0);
    matrix(mvhd);
    mvhd.resize(mvhd.size() + 24, 0);
    core::put_u32(mvhd, 2);
    core::Bytes tkhd;
    times(tkhd);
    core::put_u32(tkhd, 1);
    core::put_u32(tkhd, 0);
    core::put_u32(tkhd, 2000);
    tkhd.resize(tkhd.size() + 12, 0);
    core::put_bytes(tkhd, core::Bytes{1, 0, 0, 0});
    matrix(tkhd);
    // Width and height are zero, as the track has no picture.
    core::put_u32(tkhd, 0);
    core::put_u32(tkhd, 0);
    core::Bytes mdhd;
    times(mdhd);
    core::put_u32(mdhd, 8000);
    core::put_u32(mdhd, 16000);
    core::put_bytes(mdhd, core::Bytes{0x55, 0xC4, 0, 0});
    core::Bytes hdlr = core::to_bytes("\0\0\0\0soun\0\0\0\0\0\0\0\0\0\0\0\0sound\0"sv);
    // No sample tables are written, so nothing in "moov" points at the frames and a change in its
    // size leaves no offset to correct.
    core::Bytes media = box("mdia", join({full_box("mdhd", 0, mdhd), full_box("hdlr", 0, hdlr)}));
    core::Bytes track = box("trak", join({full_box("tkhd", 0, tkhd), media}));
    core::Bytes movie = box("moov", join({full_box("mvhd", 0, mvhd), track}));
    return join({box("ftyp", core::to_bytes("isom\0\0\x02\0isomiso2mp41"sv)), movie, box("mdat", frames)});
}

}  // namespace orva::test
