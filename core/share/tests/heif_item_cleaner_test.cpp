/*
 * Builds small HEIF-like files byte by byte, runs clean_iso_bmff over them and compares the result
 * with the input in which the bytes of the Exif and XMP items are zeroed. Comparing whole files
 * also shows that nothing else moved or changed. The builders join an "iinf" box, which says what
 * each item is, to an "iloc" box, which says where its bytes lie, and most tests vary one of the
 * two. The last two use huge location tables, which can only be handled if the work does not grow
 * with each extent claimed.
 */
#include "share/heif_item_cleaner.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/iso_fixtures.hpp"
#include "base/bytes.hpp"
#include "share/iso_box_cleaner.hpp"

using namespace orva::core;
using namespace std::string_view_literals;
using orva::test::box;
using orva::test::from_hex;
using orva::test::full_box;
using orva::test::item_entry;
using orva::test::join;

namespace {

const Bytes kFtyp = box("ftyp", to_bytes("avif\0\0\0\0mif1avif"sv));
const Bytes kPicture = to_bytes("coded picture bytes");
// The leading 6 is the number of bytes to skip, "Exif" and two zeros, to reach the TIFF header.
const Bytes kExif = join({from_hex("00000006"), to_bytes("Exif\0\0MM\0*\0\0\0\x08"sv), to_bytes("camera serial")});
const Bytes kXmp = to_bytes("<x:xmpmeta><rdf:RDF>owner</rdf:RDF></x:xmpmeta>");

Bytes zeroed(Bytes file, std::size_t at, std::size_t size) {
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at), size, 0);
    return file;
}

// A failed clean gives empty bytes, so the caller's comparison fails too instead of reading a
// missing value.
Bytes cleaned(const Bytes& file) {
    auto result = clean_iso_bmff(file);
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    return result ? to_plain(*result) : Bytes{};
}

// A "meta" box with the given item entries and item locations, then "mdat" holding `data`.
Bytes heif_of(const Bytes& entries, std::uint8_t iloc_version, const Bytes& locations, const Bytes& data = {},
              const Bytes& idat = {}) {
    // "mdat" goes last in the file, so a test can find its data by counting back from the end.
    Bytes children = join({full_box("iinf", 0, entries), full_box("iloc", iloc_version, locations)});
    if (!idat.empty()) put_bytes(children, box("idat", idat));
    return join({kFtyp, full_box("meta", 0, children), box("mdat", data)});
}

// Two entries: item 1 is the picture, item 2 the Exif block.
Bytes two_entries() {
    Bytes out = {0, 2};
    put_bytes(out, item_entry(1, "av01", "\0"sv));
    put_bytes(out, item_entry(2, "Exif", "\0"sv));
    return out;
}

}  // namespace

TEST(HeifItemCleaner, ZeroesTheExifAndXmpItemsWhereverTheyLie) {
    for (auto exif_in : {orva::test::ExifIn::Idat, orva::test::ExifIn::Mdat}) {
        SCOPED_TRACE(exif_in == orva::test::ExifIn::Idat ? "Exif in idat" : "Exif in mdat");
        auto heif = orva::test::heif_fixture(kPicture, kExif, kXmp, exif_in);
        auto at = [&](std::size_t offset) { return heif.file.begin() + static_cast<std::ptrdiff_t>(offset); };
        // Checks the fixture's offsets first; if they were wrong, the expected file would be
        // zeroed in the wrong places.
        ASSERT_EQ(Bytes(at(heif.exif_at), at(heif.exif_at + kExif.size())), kExif);
        ASSERT_EQ(Bytes(at(heif.xmp_at), at(heif.xmp_at + kXmp.size())), kXmp);
        ASSERT_EQ(Bytes(at(heif.picture_at), at(heif.picture_at + kPicture.size())), kPicture);
        auto expected = zeroed(zeroed(heif.file, heif.exif_at, heif.exif_size), heif.xmp_at, heif.xmp_size);
        EXPECT_EQ(cleaned(heif.file), expected);
    }
}

TEST(HeifItemCleaner, ALengthOfZeroRunsToTheLimit) {
    // Version 2: 32-bit ids and count, 8-byte base offsets, 4-byte extent indexes; the Exif item's
    // one extent starts 4 bytes into "mdat" and has length 0.
    Bytes data = to_bytes("keepEXIF BYTES TO THE END");
    auto with_base = [&](std::uint64_t base_offset) {
        // 4484 gives the field widths in bytes: offset 4, length 4, base offset 8, index 4. Then
        // come a count of one, item id 2, construction method 0 and data reference 0.
        Bytes locations = from_hex("4484 00000001 00000002 0000 0000");
        put_u64(locations, base_offset);
        put_bytes(locations, from_hex("0001 00000000 00000004 00000000"));
        return heif_of(two_entries(), 2, locations, data);
    };
    // The base offset has a fixed width, so a trial build with 0 already has the final size and
    // tells where the data starts. The 21 bytes from data_at + 4 to the end of the file must then
    // come back as zeros.
    std::size_t data_at = with_base(0).size() - data.size();
    Bytes file = with_base(data_at);
    EXPECT_EQ(cleaned(file), zeroed(file, data_at + 4, data.size() - 4));
}

TEST(HeifItemCleaner, WhichItemsAreBlanked) {
    struct Case {
        const char* name;
        Bytes entry;
        bool blanked;
    };
    // A mime entry holds the item name, a zero and then the content type. The type counts with or
    // without a zero after it, but when no zero ends the name, no type is found and the item
    // stays.
    const Case cases[] = {
        {"Exif", item_entry(2, "Exif", "\0"sv), true},
        {"XMP as mime", item_entry(2, "mime", "x\0application/rdf+xml"sv), true},
        {"XMP as mime with an encoding after it", item_entry(2, "mime", "\0application/rdf+xml\0gzip\0"sv), true},
        {"other mime", item_entry(2, "mime", "\0text/plain\0"sv), false},
        {"mime whose name has no terminating zero", item_entry(2, "mime", "application/rdf+xml"sv), false},
        {"mime whose name ends the box", item_entry(2, "mime", "name\0"sv), false},
        {"a picture", item_entry(2, "hvc1", "\0"sv), false},
        {"an entry of version 1 is passed over", full_box("infe", 1, to_bytes("\0\x02\0\0name\0"sv)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes entries = join({Bytes{0, 1}, c.entry});
        // Item 2 at 4 bytes into "mdat", 3 bytes long, with its offset taken from the end of the file.
        Bytes probe = heif_of(entries, 0, from_hex("4400 0001 0002 0000 0001 00000000 00000003"),
                              to_bytes("abcXYZdef"));
        // Of the nine data bytes the last six are "XYZdef", so this is where "XYZ" starts. The
        // second build only changes the value of the offset, not its width, so the position still
        // holds.
        std::size_t at = probe.size() - 6;
        Bytes locations = from_hex("4400 0001 0002 0000 0001");
        put_u32(locations, static_cast<std::uint32_t>(at));
        put_u32(locations, 3);
        Bytes file = heif_of(entries, 0, locations, to_bytes("abcXYZdef"));
        // An item that is not blanked must give a successful result equal to the input, not an
        // error.
        EXPECT_EQ(cleaned(file), c.blanked ? zeroed(file, at, 3) : file);
    }
}

TEST(HeifItemCleaner, AMetaWithoutItemInformationOrLocationsIsLeftAlone) {
    // The entries name an Exif item, but without "iloc" nothing says where its bytes are.
    Bytes only_info = join({kFtyp, full_box("meta", 0, full_box("iinf", 0, two_entries()))});
    Bytes only_locations = join({kFtyp, full_box("meta", 0, full_box("iloc", 0, from_hex("4400 0000")))});
    EXPECT_EQ(cleaned(only_info), only_info);
    EXPECT_EQ(cleaned(only_locations), only_locations);
}

TEST(HeifItemCleaner, ExtentsOfItemsThatStayAreNotChecked) {
    // Item 1 (the picture) claims bytes far past the file, with a construction method of 5.
    Bytes file = heif_of(two_entries(), 1, from_hex("4400 0001 0001 0005 0000 0001 7FFFFFFF 7FFFFFFF"));
    // The range of an item that stays is not used for zeroing, so a bad one is no reason to refuse
    // the file.
    EXPECT_EQ(cleaned(file), file);
}

TEST(HeifItemCleaner, BrokenItemsAreMalformed) {
    // A version 1 location table with one item, id 2. two_entries lists that id as Exif, so its
    // extent has to be checked.
    auto exif_extent = [&](std::uint32_t offset, std::uint32_t length, std::uint16_t method = 0) {
        Bytes out = from_hex("4400 0001 0002");
        put_u16(out, method);
        put_bytes(out, from_hex("0000 0001"));
        put_u32(out, offset);
        put_u32(out, length);
        return out;
    };
    const Bytes entries = two_entries();
    // Swaps the 16-bit count of 2 for 3 and keeps the two entries.
    Bytes three_entries_said = join({Bytes{0, 3}, Bytes(entries.begin() + 2, entries.end())});
    // Holds the id, the protection index and only two of the four bytes of the item type.
    Bytes cut_entry = join({Bytes{0, 1}, full_box("infe", 2, from_hex("0002 0000 4578"))});
    Bytes empty_entry = join({Bytes{0, 1}, box("infe", {})});
    struct Case {
        const char* name;
        Bytes file;
    };
    // The files are far shorter than 0x1000 bytes, so that start is out of range even when a
    // length of 0 asks for everything up to the end. In the 5-byte "idat", offset 2 and length 4
    // end at 6. The count of 5 with one item present shows that the fields of items that stay must
    // still be readable.
    const Case cases[] = {
        {"the entry count disagrees", heif_of(three_entries_said, 0, from_hex("4400 0000"))},
        {"an entry cut before its item type", heif_of(cut_entry, 0, from_hex("4400 0000"))},
        {"an entry without a version", heif_of(empty_entry, 0, from_hex("4400 0000"))},
        {"an offset size of 2", heif_of(two_entries(), 0, from_hex("2400 0000"))},
        {"a length size of 3", heif_of(two_entries(), 0, from_hex("4300 0000"))},
        {"an index size of 2 in version 1", heif_of(two_entries(), 1, from_hex("4402 0000"))},
        {"location version 3", heif_of(two_entries(), 3, from_hex("4400 0000"))},
        {"locations cut short", heif_of(two_entries(), 0, from_hex("4400 0001 0002 0000 0001 0000"))},
        {"more items than the box holds", heif_of(two_entries(), 0, from_hex("4400 0005 0001 0000 0000"))},
        {"an Exif extent past the file", heif_of(two_entries(), 1, exif_extent(10, 0x1000))},
        {"an Exif extent starting past the file, length 0", heif_of(two_entries(), 1, exif_extent(0x1000, 0))},
        {"construction method 1 without idat", heif_of(two_entries(), 1, exif_extent(0, 1, 1))},
        {"construction method 1 past idat", heif_of(two_entries(), 1, exif_extent(2, 4, 1), {}, Bytes(5, 1))},
        {"construction method 2", heif_of(two_entries(), 1, exif_extent(0, 1, 2))},
        {"an item information box cut short",
         join({kFtyp,
               full_box("meta", 0, join({full_box("iinf", 0, {0}), full_box("iloc", 0, from_hex("4400 0000"))}))})},
        {"a meta box without version and flags", join({kFtyp, box("meta", from_hex("0000"))})},
        {"a broken box inside meta", join({kFtyp, full_box("meta", 0, from_hex("00000010 69696E66"))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_iso_bmff(c.file).error(), CoreError::format());
    }
}

TEST(HeifItemCleaner, AnOverflowingExtentIsMalformed) {
    // Version 2 with 8-byte offsets and lengths: base offset + extent offset wraps around.
    Bytes locations = from_hex("8880 00000001 00000002 0000 0000");
    // 0xFFFFFFFFFFFFFFF0 + 0x20 wraps to 0x10, which lies inside the file, so a bounds test on the
    // sum alone would let it pass.
    put_u64(locations, 0xFFFFFFFFFFFFFFF0ull);
    put_bytes(locations, from_hex("0001"));
    put_u64(locations, 0x20);
    put_u64(locations, 1);
    EXPECT_EQ(clean_iso_bmff(heif_of(two_entries(), 2, locations)).error(), CoreError::format());
    // Here the end wraps instead: 4 + 0xFFFFFFFFFFFFFFFF gives 3, again a position inside the
    // file.
    Bytes long_length = from_hex("8800 00000001 00000002 0000 0000 0001");
    put_u64(long_length, 4);
    put_u64(long_length, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(clean_iso_bmff(heif_of(two_entries(), 2, long_length)).error(), CoreError::format());
}

TEST(HeifItemCleaner, ManyExtentsOverTheSameBytesCostOnePass) {
    // Sixteen Exif items of 65,535 extents each, all from the end of "ftyp" to the end of a file
    // of 4 MiB: zeroing them one by one would write the file a million times.
    constexpr std::uint16_t kExtents = 65535;
    constexpr int kItems = 16;
    Bytes locations = {0x40, 0x00};  // 4-byte offsets, no lengths: each extent runs to the end
    put_u16(locations, kItems);
    // Every entry repeats item id 2; 16 times 65,535 offsets of 4 bytes make up nearly all of the
    // file.
    for (int item = 0; item < kItems; ++item) {
        put_bytes(locations, from_hex("0002 0000"));
        put_u16(locations, kExtents);
        for (int extent = 0; extent < kExtents; ++extent) put_u32(locations, static_cast<std::uint32_t>(kFtyp.size()));
    }
    Bytes file = heif_of(two_entries(), 0, locations, to_bytes("EXIF BYTES"));
    // The range covers the location table itself. A pass in place that zeroed while still reading
    // would then meet offsets of 0 and wipe "ftyp" as well, so the ranges have to be gathered
    // first.
    EXPECT_EQ(cleaned(file), zeroed(file, kFtyp.size(), file.size() - kFtyp.size()));
}

TEST(HeifItemCleaner, ExtentsWithoutFieldsAreOneRangeEach) {
    // Version 2 without offset, length or index fields: a million items that stay, each with
    // 65,535 extents that read nothing, then one Exif item whose range is the whole file.
    constexpr std::uint32_t kItems = 1'000'001;
    // With all widths 0 an extent takes no bytes in the table: its offset counts as 0 and its
    // missing length runs to the end. Each item costs 10 bytes yet claims 65,535 extents, about 65
    // billion in all, too many to step through one by one.
    Bytes locations = {0x00, 0x00};
    put_u32(locations, kItems);
    for (std::uint32_t item = 1; item <= kItems; ++item) {
        // Only the last item has the Exif id, so the cleaner must get past a million others to
        // reach it.
        put_u32(locations, item == kItems ? 2 : 1);
        put_bytes(locations, from_hex("0000 0000 FFFF"));
    }
    auto out = clean_iso_bmff(heif_of(two_entries(), 2, locations));
    ASSERT_TRUE(out.has_value());
    // From offset 0 to the end takes in "ftyp" and the box headers too.
    EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](std::uint8_t b) { return b == 0; }));
}
