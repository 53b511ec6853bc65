/*
 * Checks that a share package opens to what was sealed and that changed, cut or badly written
 * packages are refused. A package is a 9-byte header with a segment count, then length-prefixed
 * encrypted segments: the metadata first, then the content in pieces of up to 1 MiB. Most tests
 * seal with the real writer and then alter the bytes. Others use a second writer built here, which
 * can encrypt correctly and still state wrong counts, sizes or names, so that the reader's own
 * checks are reached.
 */
#include "share/share_package.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "crypto/keys.hpp"

using namespace orva::core;

namespace {

constexpr std::size_t MiB = 1'048'576;

Key32 test_key(std::uint8_t first = 0) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The term with i >> 20 makes one MiB differ from the next. Without it the bytes would repeat
// every 256 places, so the pieces of a large file would be equal and a swap could go unseen; with
// it the first piece starts with 3 and the second with 10.
Bytes pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20) * 7 + 3);
    return bytes;
}

// The size is a parameter of its own, apart from the content, so that a test can state a size that
// does not match.
ShareMeta meta_for(std::string name, std::size_t size, std::uint8_t flags = 0) {
    return ShareMeta{
        .name = std::move(name), .size = size, .created = 1'700'000'000, .expires = 1'700'000'120, .flags = flags};
}

Bytes seal(ByteView content, std::uint64_t limit = kProtectedShareLimit, const Key32& key = test_key()) {
    auto sealed = seal_share_package(key, meta_for("photo.jpg", content.size(), 2), content, limit);
    EXPECT_TRUE(sealed.has_value());
    if (!sealed) return {};
    return std::move(*sealed);  // moved, so that its capacity is the one sealing reserved
}

/// The segments of a well-formed package: where each begins (at its length field) and its length.
std::vector<std::pair<std::size_t, std::size_t>> segments_of(const Bytes& package) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // The header ends at byte 9. For "photo.jpg" the metadata is 28 + 9 = 37 bytes, sealed to 53
    // with its 16-byte tag, so the first segment is 57 bytes long with its length field and the
    // next one begins at 66.
    for (std::size_t at = 9; at < package.size();) {
        std::size_t length = 4 + get_u32(&package[at]);
        out.emplace_back(at, length);
        at += length;
    }
    return out;
}

/// A package written segment by segment from the given plaintexts, as a careless or hostile
/// writer might: the count in the header, and which segment carries the last flag.
Bytes craft(const Key32& share_key, std::uint32_t count, const std::vector<Bytes>& plaintexts) {
    Bytes out = to_bytes("ORSH1");
    out.resize(9);
    set_u32(&out[5], count);
    // Copied before segments are appended, because these 9 bytes are the associated data of each
    // segment. A later change to the count therefore breaks the decryption of them all.
    const Bytes header = out;
    // The segments are encrypted under a key derived from the share key, so the label here must
    // match the one the real writer and reader use.
    Key32 key = hkdf_sha256_32(share_key.view(), std::nullopt, as_bytes("orva/share-enc/v1"));
    for (std::uint32_t i = 0; i < plaintexts.size(); ++i) {
        Nonce24 nonce{};
        // The nonce holds the segment's index in its first four bytes and the last flag in the
        // fifth, with zeros after them. This ties a segment to its place.
        set_u32(nonce.data(), i);
        // The flag follows the stated count, not the number of plaintexts. With count 3 and two
        // plaintexts no segment gets it, and the same goes for count 0.
        nonce[4] = i + 1 == count ? 1 : 0;
        auto sealed = xchacha20poly1305_encrypt(key, nonce, plaintexts[i], header);
        std::uint8_t length[4];
        // The length field counts the encrypted bytes with their tag, but not its own four bytes.
        set_u32(length, static_cast<std::uint32_t>(sealed->size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), sealed->begin(), sealed->end());
    }
    return out;
}

// Lays out the metadata as the format has it: version, flags, 16 bytes left at zero here, the size
// at 18, the name length at 26 and the name from 28. The stated name length is separate from the
// name so that the two can disagree.
Bytes meta_plain(std::uint8_t version, std::uint8_t flags, std::uint64_t size, std::string_view name,
                 std::size_t stated_name_length) {
    Bytes plain(28);
    plain[0] = version;
    plain[1] = flags;
    set_u64(&plain[18], size);
    set_u16(&plain[26], static_cast<std::uint16_t>(stated_name_length));
    plain.insert(plain.end(), name.begin(), name.end());
    return plain;
}

}  // namespace

TEST(SharePackage, SealsAndOpensAroundEverySegmentBoundary) {
    struct Case {
        std::size_t size;
        std::uint32_t segments;
    };
    // The count is one metadata segment plus the content divided by 1 MiB, rounded up. Exactly 1
    // MiB gives 2 segments, one byte more gives 3, and empty content has no content segment at
    // all.
    const Case cases[] = {{0, 1}, {1, 2}, {MiB - 1, 2}, {MiB, 2}, {MiB + 1, 3}, {2 * MiB, 3}, {2 * MiB + 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = pattern(c.size);
        const Bytes package = seal(content);
        ASSERT_EQ(get_u32(&package[5]), c.segments);
        // Header, fixed metadata, the nine letters of "photo.jpg", the content, and 20 bytes of
        // length and tag per segment. One byte of content gives 9 + 28 + 9 + 1 + 40 = 87.
        EXPECT_EQ(package.size(), 9 + 28 + 9 + c.size + 20 * c.segments);
        EXPECT_EQ(package.capacity(), package.size()) << "built in one buffer of its final size";
        auto segments = segments_of(package);
        ASSERT_EQ(segments.size(), c.segments);
        // Taking 1 off before the remainder and adding it after makes a full last piece count as 1
        // MiB rather than 0. Empty content is left out because size - 1 would wrap around.
        if (c.segments > 1) {
            EXPECT_EQ(segments.back().second, 4 + 16 + (c.size - 1) % MiB + 1);
        }

        auto opened = open_share_package(test_key(), package, kProtectedShareLimit);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->meta.name, "photo.jpg");
        EXPECT_EQ(opened->meta.size, c.size);
        EXPECT_EQ(opened->meta.created, 1'700'000'000u);
        EXPECT_EQ(opened->meta.expires, 1'700'000'120u);
        EXPECT_EQ(opened->meta.flags, 2);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), opened->content.begin(), opened->content.end()));
    }
}

TEST(SharePackage, EmptyContentWithAFiveByteNameIsOneLastSegment) {
    auto package = seal_share_package(test_key(), ShareMeta{.name = "a.txt"}, {}, kLinkShareLimit);
    ASSERT_TRUE(package.has_value());
    // 9 for the header, 4 for the length, 28 + 5 for the metadata and 16 for the tag.
    EXPECT_EQ(package->size(), 62u);
    // Only a nonce with the last flag opens the metadata segment.
    EXPECT_EQ(*package, craft(test_key(), 1, {meta_plain(1, 0, 0, "a.txt", 5)}));
    auto opened = open_share_package(test_key(), *package, kLinkShareLimit);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->content.empty());
}

TEST(SharePackage, SizeLimitsAndSizeMismatchFailWithTooBig) {
    // One buffer serves both sides of the limit: the view below leaves off its last byte.
    const Bytes at_limit = pattern(kLinkShareLimit + 1);
    const ByteView link_sized = ByteView(at_limit).first(kLinkShareLimit);
    auto fits = seal_share_package(test_key(), meta_for("f", kLinkShareLimit), link_sized, kLinkShareLimit);
    ASSERT_TRUE(fits.has_value());
    // The metadata and eight content pieces.
    EXPECT_EQ(get_u32(&(*fits)[5]), 9u);
    EXPECT_TRUE(open_share_package(test_key(), *fits, kLinkShareLimit).has_value());

    EXPECT_EQ(seal_share_package(test_key(), meta_for("f", at_limit.size()), at_limit, kLinkShareLimit).error(),
              ShareError::TooBig);
    EXPECT_EQ(share_error_text(ShareError::TooBig),
              "the file is too big to share (8 MB at most by link, 64 MB as a protected file)");
    // The stated size has to equal the content's length in both directions, and either mismatch
    // gives the same error as a file over the limit.
    const Bytes small = pattern(10);
    EXPECT_EQ(seal_share_package(test_key(), meta_for("f", 11), small, kLinkShareLimit).error(), ShareError::TooBig);
    EXPECT_EQ(seal_share_package(test_key(), meta_for("f", 9), small, kLinkShareLimit).error(), ShareError::TooBig);
}

TEST(SharePackage, NamesAreCheckedWhenSealing) {
    struct Case {
        const char* what;
        std::string name;
        bool ok;
    };
    // A name may have 1 to 255 bytes of valid UTF-8 without slashes, backslashes or control
    // characters; quotes and U+202E, in the last name, pass. The U+0085 literal is split because a
    // \x escape takes in all hex digits that follow, and "b" is one.
    const Case cases[] = {
        {"slash", "a/b", false},
        {"backslash", "a\\b", false},
        {"tab", "a\tb", false},
        {"U+0085",
         "a\xC2\x85"
         "b",
         false},
        {"DEL", "a\x7F", false},
        {"empty", "", false},
        {"256 bytes", std::string(256, 'n'), false},
        {"not UTF-8", "a\xFF", false},
        {"255 bytes with a quote", "\"" + std::string(254, 'n'), true},
        {"non-ASCII", "Fotos \xC3\xB1 \xE2\x80\xAE.png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes content = pattern(3);
        auto sealed = seal_share_package(test_key(), meta_for(c.name, 3), content, kLinkShareLimit);
        if (!c.ok) {
            EXPECT_EQ(sealed.error(), ShareError::BadName);
            continue;
        }
        ASSERT_TRUE(sealed.has_value());
        auto opened = open_share_package(test_key(), *sealed, kLinkShareLimit);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->meta.name, c.name);
    }
}

TEST(SharePackage, AnyDamageFailsTheOpen) {
    const Bytes package = seal(pattern(40));
    // Flipping one bit at each position covers the magic, the count, the length fields, the
    // encrypted bytes and the tags in turn.
    for (std::size_t i = 0; i < package.size(); ++i) {
        Bytes flipped = package;
        flipped[i] ^= 0x01;
        EXPECT_EQ(open_share_package(test_key(), flipped, kLinkShareLimit).error(), ShareError::Damaged) << i;
    }
    // Tries each shorter length from zero up, so cuts inside the header and inside a length field
    // are met too. Just the failure is checked here, not which error it is.
    for (std::size_t n = 0; n < package.size(); ++n) {
        EXPECT_FALSE(open_share_package(test_key(), ByteView(package).first(n), kLinkShareLimit).has_value()) << n;
    }
    Bytes longer = package;
    longer.push_back(0);
    // Bytes left over after the last segment are refused, even though the segments themselves are
    // intact.
    EXPECT_EQ(open_share_package(test_key(), longer, kLinkShareLimit).error(), ShareError::Damaged);
    EXPECT_EQ(open_share_package(test_key(0x40), package, kLinkShareLimit).error(), ShareError::Damaged);
}

TEST(SharePackage, SegmentsCannotBeDroppedOrReordered) {
    // Equal lengths let a segment be copied over another without disturbing the framing, so what
    // fails below is the decryption and not the parsing.
    const Bytes package = seal(pattern(3 * MiB));  // three full content segments of equal length
    auto segments = segments_of(package);
    ASSERT_EQ(segments.size(), 4u);

    Bytes dropped(package.begin(), package.begin() + static_cast<long>(segments[3].first));
    EXPECT_EQ(open_share_package(test_key(), dropped, kLinkShareLimit).error(), ShareError::Damaged);
    // Now the count agrees with the three segments left. The open still fails, since the header
    // they were encrypted with said 4 and the last one lacks the last flag in its nonce.
    set_u32(&dropped[5], 3);
    EXPECT_EQ(open_share_package(test_key(), dropped, kLinkShareLimit).error(), ShareError::Damaged);

    Bytes swapped = package;
    std::copy_n(package.begin() + static_cast<long>(segments[1].first), segments[1].second,
                swapped.begin() + static_cast<long>(segments[2].first));
    std::copy_n(package.begin() + static_cast<long>(segments[2].first), segments[2].second,
                swapped.begin() + static_cast<long>(segments[1].first));
    EXPECT_EQ(open_share_package(test_key(), swapped, kLinkShareLimit).error(), ShareError::Damaged);

    // The second content place now holds a copy of the first, which was encrypted for index 1 and
    // not 2.
    Bytes duplicated = package;
    std::copy_n(package.begin() + static_cast<long>(segments[1].first), segments[1].second,
                duplicated.begin() + static_cast<long>(segments[2].first));
    EXPECT_EQ(open_share_package(test_key(), duplicated, kLinkShareLimit).error(), ShareError::Damaged);
}

TEST(SharePackage, APackageOverTheLinkLimitDoesNotOpenAsALink) {
    const Bytes content = pattern(kLinkShareLimit + 1);
    const Bytes package = seal(content, kProtectedShareLimit);
    // One byte over the limit is refused as damaged, not as too big: the reader takes the caller's
    // limit as part of what a valid package is.
    EXPECT_EQ(open_share_package(test_key(), package, kLinkShareLimit).error(), ShareError::Damaged);
    EXPECT_TRUE(open_share_package(test_key(), package, kProtectedShareLimit).has_value());
}

TEST(SharePackage, TheReaderChecksWhatAWriterCouldGetWrong) {
    const Key32 key = test_key();
    const Bytes five = pattern(5);
    struct Case {
        const char* what;
        Bytes package;
        bool opens;
    };
    // The rows that open show what is left free: flags up to 3, and pieces cut elsewhere than at
    // the MiB. A size of MiB + 10 needs three segments, so MiB - 5 and 15 bytes open, while MiB +
    // 1 and 9 fail because one piece is over 1 MiB. The count must also fit the size: 5 bytes in
    // two pieces are refused, as is an empty segment for empty content. Count 11 is above the 9
    // segments the link limit allows.
    const Case cases[] = {
        {"well formed", craft(key, 2, {meta_plain(1, 3, 5, "x", 1), five}), true},
        {"content pieces shorter than 1 MiB", craft(key, 2, {meta_plain(1, 0, 5, "x", 1), five}), true},
        {"version 2", craft(key, 2, {meta_plain(2, 0, 5, "x", 1), five}), false},
        {"flags 4", craft(key, 2, {meta_plain(1, 4, 5, "x", 1), five}), false},
        {"name length one short", craft(key, 2, {meta_plain(1, 0, 5, "xy", 1), five}), false},
        {"name length one long", craft(key, 2, {meta_plain(1, 0, 5, "x", 2), five}), false},
        {"metadata of 27 bytes", craft(key, 2, {Bytes(27, 1), five}), false},
        {"name with a slash", craft(key, 2, {meta_plain(1, 0, 5, "/", 1), five}), false},
        {"content longer than its size", craft(key, 2, {meta_plain(1, 0, 4, "x", 1), five}), false},
        {"content shorter than its size", craft(key, 2, {meta_plain(1, 0, 6, "x", 1), five}), false},
        {"size over the limit", craft(key, 2, {meta_plain(1, 0, kLinkShareLimit + 1, "x", 1), five}), false},
        {"two pieces where one is due", craft(key, 3, {meta_plain(1, 0, 5, "x", 1), Bytes(2, 1), Bytes(3, 1)}), false},
        {"an empty segment for empty content", craft(key, 2, {meta_plain(1, 0, 0, "x", 1), {}}), false},
        {"count zero", craft(key, 0, {meta_plain(1, 0, 0, "x", 1)}), false},
        {"count over the limit's segments", craft(key, 11, {meta_plain(1, 0, 0, "x", 1)}), false},
        {"no last flag anywhere", craft(key, 3, {meta_plain(1, 0, 5, "x", 1), five}), false},
        {"content cut other than by the MiB",
         craft(key, 3, {meta_plain(1, 0, MiB + 10, "x", 1), Bytes(MiB - 5, 1), Bytes(15, 2)}), true},
        {"a piece over 1 MiB", craft(key, 3, {meta_plain(1, 0, MiB + 10, "x", 1), Bytes(MiB + 1, 1), Bytes(9, 2)}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = open_share_package(key, c.package, kLinkShareLimit);
        EXPECT_EQ(opened.has_value(), c.opens);
        if (!c.opens) {
            // A reader reports one error whatever was wrong, including a size over its limit.
            EXPECT_EQ(opened.error(), ShareError::Damaged);
        }
    }
}

TEST(SharePackage, ShareIdAndPackageRecognition) {
    // HKDF-SHA256 of the bytes 00..1f with info "orva/share-id/v1", first 16 bytes (Python's hmac).
    EXPECT_EQ(share_id(test_key()), "f28ab807f8e06d89f0c6b604d8eb65e9");
    EXPECT_NE(share_id(test_key(1)), share_id(test_key()));

    // Recognition needs the five magic bytes and a full 9-byte header, so 8 bytes fail. The count
    // is not judged: "abcd" stands in its place and passes.
    EXPECT_FALSE(is_share_package(to_bytes("ORSH1abc")));
    EXPECT_TRUE(is_share_package(to_bytes("ORSH1abcd")));
    EXPECT_FALSE(is_share_package(to_bytes("ORSH2abcd")));
}
