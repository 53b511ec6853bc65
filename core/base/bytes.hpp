// The one reader and the one writer of the byte formats: `ByteReader` takes big-endian fields
// from the front of a byte view; the `put_` functions append them to `Bytes` and `SecretBytes`
// alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

/// The big-endian integer at `p`, for the reader and for a field at a known place.
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }
/// The little-endian integer at `p`, for the formats that store them so (RIFF, TIFF "II").
inline std::uint16_t get_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

/// Stores the big-endian integer at `p`, for a writer that sized its buffer first.
inline void set_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void set_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void set_u64(std::uint8_t* p, std::uint64_t v) {
    set_u32(p, static_cast<std::uint32_t>(v >> 32));
    set_u32(p + 4, static_cast<std::uint32_t>(v));
}

/// Reads fixed-width big-endian fields from the front of a byte view. Every read either takes
/// all the bytes it needs and advances, or fails with `Format` and leaves the reader where it was.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - at_; }
    bool at_end() const { return at_ == bytes_.size(); }
    /// How many bytes have been read.
    std::size_t position() const { return at_; }
    /// The bytes not read yet.
    ByteView rest() const { return bytes_.subspan(at_); }

    Result<std::uint8_t> u8() {
        if (remaining() < 1) return fail(CoreError::format());
        return bytes_[at_++];
    }
    Result<std::uint16_t> u16() { return fixed<std::uint16_t>(2, get_u16); }
    Result<std::uint32_t> u32() { return fixed<std::uint32_t>(4, get_u32); }
    Result<std::uint64_t> u64() { return fixed<std::uint64_t>(8, get_u64); }
    /// The next `n` bytes, borrowed from the buffer.
    Result<ByteView> view(std::size_t n) {
        if (remaining() < n) return fail(CoreError::format());
        auto v = bytes_.subspan(at_, n);
        at_ += n;
        return v;
    }
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> array() {
        auto v = ORVA_TRY(view(N));
        std::array<std::uint8_t, N> out;
        std::memcpy(out.data(), v.data(), N);
        return out;
    }
    /// Takes the bytes of `magic`; `Format` when they are other bytes.
    Status expect(std::string_view magic);
    /// A u16 big-endian length of at most `max`, then that many bytes, borrowed.
    Result<ByteView> view16(std::size_t max = 65535);
    /// `view16` of well-formed UTF-8 text.
    Result<std::string_view> text16(std::size_t max);
    /// Skips `n` bytes.
    Status skip(std::size_t n);

private:
    template <typename T>
    Result<T> fixed(std::size_t n, T (*get)(const std::uint8_t*)) {
        if (remaining() < n) return fail(CoreError::format());
        T v = get(bytes_.data() + at_);
        at_ += n;
        return v;
    }

    ByteView bytes_;
    std::size_t at_ = 0;
};

/// An owned copy of the next `n` bytes, the reader advanced past them; `Format` (reader
/// unchanged) when fewer than `n` bytes remain. Nothing is allocated before the length is known
/// to be present.
Result<SecretBytes> take_bytes(ByteReader& reader, std::size_t n);

template <typename Alloc>
inline void put_u8(std::vector<std::uint8_t, Alloc>& out, std::uint8_t v) {
    out.push_back(v);
}
template <typename Alloc>
inline void put_u16(std::vector<std::uint8_t, Alloc>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
template <typename Alloc>
inline void put_u32(std::vector<std::uint8_t, Alloc>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
template <typename Alloc>
inline void put_u64(std::vector<std::uint8_t, Alloc>& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
/// Appends the bytes as they are.
template <typename Alloc>
inline void put_bytes(std::vector<std::uint8_t, Alloc>& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
/// Appends the text's bytes as they are (a magic, a name).
template <typename Alloc>
inline void put_text(std::vector<std::uint8_t, Alloc>& out, std::string_view text) {
    put_bytes(out, as_bytes(text));
}
/// Appends the u16 big-endian length (the low 16 bits of the count) and the bytes; callers keep
/// the count within their limit.
template <typename Alloc>
void put_bytes16(std::vector<std::uint8_t, Alloc>& out, ByteView bytes) {
    put_u16(out, static_cast<std::uint16_t>(bytes.size()));
    put_bytes(out, bytes);
}

}  // namespace orva::core
