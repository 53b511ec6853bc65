/*
 * Seals one file as a row of encrypted segments and opens it again. The header, magic and segment
 * count, is followed by length-prefixed segments: number 0 holds the metadata, the rest the
 * content in order. Both directions derive the same package key, rebuild each nonce from the
 * segment's position and authenticate the header with every segment, so a change of layout has to
 * be made on both sides. Opening hands out content only after the last segment has decrypted and
 * the totals agree.
 */
#include "share/share_package.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORSH1";
constexpr std::size_t kHeaderBytes = 9;
// One byte of version, one of flags, three 64-bit numbers and a 16-bit name length: 1 + 1 + 24 +
// 2.
constexpr std::size_t kMetaFixedBytes = 28;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxSegmentField = kShareSegmentBytes + kTagBytes;
// The two labels give separate keys from one share key, so the share id tells nothing about the
// package key.
constexpr std::string_view kPackageKeyInfo = "orva/share-enc/v1";
constexpr std::string_view kShareIdInfo = "orva/share-id/v1";

Key32 package_key(const Key32& share_key) {
    return hkdf_sha256_32(share_key.view(), std::nullopt, as_bytes(kPackageKeyInfo));
}

// The index and the last-segment mark make a segment that was moved, or that ends the row too
// early, fail to decrypt. The nonces are the same in every package, so a share key must seal one
// package only.
Nonce24 segment_nonce(std::uint32_t index, bool last) {
    Nonce24 nonce{};
    set_u32(nonce.data(), index);
    nonce[4] = last ? 1 : 0;
    return nonce;
}

// Rounds up: 0 bytes need 0 segments, 1,048,576 need 1 and 1,048,577 need 2.
std::uint64_t content_segments(std::uint64_t size) { return (size + kShareSegmentBytes - 1) / kShareSegmentBytes; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The name must have passed is_share_name, which holds it to 255 bytes, so its length fits the
// 16-bit field.
SecretBytes meta_plaintext(const ShareMeta& meta) {
    SecretBytes plain(kMetaFixedBytes + meta.name.size());
    plain[0] = 1;
    plain[1] = meta.flags & 3;
    set_u64(&plain[2], meta.expires);
    set_u64(&plain[10], meta.created);
    set_u64(&plain[18], meta.size);
    set_u16(&plain[26], static_cast<std::uint16_t>(meta.name.size()));
    std::memcpy(plain.data() + kMetaFixedBytes, meta.name.data(), meta.name.size());
    return plain;
}

/// The metadata segment's plaintext read back; nothing when it breaks a rule.
std::optional<ShareMeta> read_meta(const SecretBytes& plain, std::uint64_t limit) {
    if (plain.size() < kMetaFixedBytes || plain[0] != 1 || plain[1] > 3) return std::nullopt;
    ShareMeta meta;
    meta.flags = plain[1];
    meta.expires = get_u64(&plain[2]);
    meta.created = get_u64(&plain[10]);
    meta.size = get_u64(&plain[18]);
    std::size_t name_length = get_u16(&plain[26]);
    if (meta.size > limit || plain.size() != kMetaFixedBytes + name_length) return std::nullopt;
    meta.name.assign(reinterpret_cast<const char*>(plain.data()) + kMetaFixedBytes, name_length);
    if (!is_share_name(meta.name)) return std::nullopt;
    return meta;
}

}  // namespace

std::string_view share_error_text(ShareError error) {
    switch (error) {
        case ShareError::Damaged: return "this link does not open this file (damaged, changed or the wrong link)";
        case ShareError::TooBig:
            return "the file is too big to share (8 MB at most by link, 64 MB as a protected file)";
        case ShareError::BadName: return "the file name cannot be shared";
        case ShareError::NotLocal: return "not a local network address";
        case ShareError::CannotListen: return "could not start sharing on this network";
        case ShareError::NoRandom: return "no secure random numbers";
    }
    return "";
}

bool is_share_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || !is_valid_utf8(name)) return false;
    for (std::size_t at = 0; at < name.size();) {
        // Tests decoded characters, not bytes: "É" is C3 89, and 89 alone would look like a C1
        // control.
        auto ch = decode_utf8_char(name, at);
        if (!ch.valid || is_control(ch.code_point) || ch.code_point == U'/' || ch.code_point == U'\\') return false;
        at += ch.length;
    }
    return true;
}

ShareResult<Bytes> seal_share_package(const Key32& share_key, const ShareMeta& meta, ByteView content,
                                      std::uint64_t limit) {
    // Past this line meta.size and content.size() are equal, and the code below uses either.
    if (meta.size > limit || meta.size != content.size()) return std::unexpected(ShareError::TooBig);
    if (!is_share_name(meta.name)) return std::unexpected(ShareError::BadName);

    SecretBytes meta_plain = meta_plaintext(meta);
    const std::uint64_t pieces = content_segments(meta.size);
    const auto count = static_cast<std::uint32_t>(pieces + 1);
    // Each segment adds 20 bytes, a 4-byte length and a 16-byte tag. 2,000,000 bytes under a
    // 5-byte name make 3 segments: 9 + 33 + 2,000,000 + 60 = 2,000,102.
    const std::size_t total = kHeaderBytes + meta_plain.size() + content.size() + 20 * std::size_t{count};

    Bytes out;
    out.reserve(total);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    out.resize(kHeaderBytes);
    set_u32(&out[5], count);
    const Bytes header(out.begin(), out.end());

    Key32 key = package_key(share_key);
    for (std::uint32_t index = 0; index < count; ++index) {
        // Content starts at index 1: of 2,000,000 bytes, index 1 takes 1,048,576 and index 2 the
        // other 951,424. Empty content leaves only the metadata segment, which is then marked
        // last.
        ByteView plain = index == 0 ? ByteView(meta_plain)
                                    : content.subspan((index - 1) * kShareSegmentBytes,
                                                      std::min(kShareSegmentBytes,
                                                               content.size() - (index - 1) * kShareSegmentBytes));
        auto sealed = xchacha20poly1305_encrypt(key, segment_nonce(index, index + 1 == count), plain, header);
        if (!sealed) return std::unexpected(ShareError::Damaged);
        std::uint8_t length[4];
        set_u32(length, static_cast<std::uint32_t>(sealed->size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), sealed->begin(), sealed->end());
    }
    return out;
}

ShareResult<OpenedShare> open_share_package(const Key32& share_key, ByteView package, std::uint64_t limit) {
    const auto damaged = std::unexpected(ShareError::Damaged);
    if (!is_share_package(package) || package.size() > limit + 65'536) return damaged;
    const std::uint32_t count = get_u32(&package[5]);
    // The link limit allows 7 + 2 = 9 segments: the metadata and up to 8 of content.
    if (count == 0 || count > limit / kShareSegmentBytes + 2) return damaged;

    Key32 key = package_key(share_key);
    const ByteView header = package.first(kHeaderBytes);
    OpenedShare opened;  // its content wipes itself on every way out
    std::size_t at = kHeaderBytes;
    for (std::uint32_t index = 0; index < count; ++index) {
        // `at` never passes package.size(), so these subtractions cannot wrap.
        if (package.size() - at < 4) return damaged;
        const std::uint32_t length = get_u32(&package[at]);
        at += 4;
        if (length < kTagBytes || length > kMaxSegmentField || package.size() - at < length) return damaged;
        auto plain = xchacha20poly1305_decrypt(key, segment_nonce(index, index + 1 == count),
                                               package.subspan(at, length), header);
        if (!plain) return damaged;
        at += length;
        if (index == 0) {
            auto meta = read_meta(*plain, limit);
            if (!meta) return damaged;
            opened.meta = std::move(*meta);
            // read_meta has held the size to the limit, which bounds this reservation.
            opened.content.reserve(opened.meta.size);
        } else {
            if (opened.content.size() + plain->size() > opened.meta.size) return damaged;
            opened.content.insert(opened.content.end(), plain->begin(), plain->end());
        }
    }
    // Refuses bytes after the last segment, content shorter than the metadata says, and a count
    // other than sealing would give, such as one with an extra empty segment.
    if (at != package.size() || opened.content.size() != opened.meta.size ||
        count - 1 != content_segments(opened.meta.size)) {
        return damaged;
    }
    return opened;
}

std::string share_id(const Key32& share_key) {
    Key32 derived = hkdf_sha256_32(share_key.view(), std::nullopt, as_bytes(kShareIdInfo));
    return hex_lower(derived.view().first(16));
}

// The length test also covers the count that open_share_package reads at byte 5.
bool is_share_package(ByteView bytes) { return bytes.size() >= kHeaderBytes && as_text(bytes.first(5)) == kMagic; }

}  // namespace orva::core
