// A bounds-checked reader over a byte buffer, shared by the record and message decoders.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace orva::core {

/// Reads fixed-width big-endian fields from the front of a byte view. Every read either takes
/// all the bytes it needs and advances, or fails with `Format` and leaves the cursor where it was.
class ByteCursor {
public:
    explicit ByteCursor(ByteView bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - at_; }
    bool at_end() const { return at_ == bytes_.size(); }
    /// The bytes not read yet.
    ByteView rest() const { return bytes_.subspan(at_); }

    Result<std::uint8_t> u8() {
        if (remaining() < 1) return fail(CoreError::format());
        return bytes_[at_++];
    }
    Result<std::uint16_t> u16() {
        if (remaining() < 2) return fail(CoreError::format());
        auto v = get_u16(bytes_.data() + at_);
        at_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        if (remaining() < 4) return fail(CoreError::format());
        auto v = get_u32(bytes_.data() + at_);
        at_ += 4;
        return v;
    }
    Result<std::uint64_t> u64() {
        if (remaining() < 8) return fail(CoreError::format());
        auto v = get_u64(bytes_.data() + at_);
        at_ += 8;
        return v;
    }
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

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

/// Appends the u16 big-endian length (the low 16 bits of the count) and the bytes; callers keep
/// the count within their limit.
template <typename Alloc>
void put_bytes16(std::vector<std::uint8_t, Alloc>& out, ByteView bytes) {
    put_u16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

/// An owned copy of the next `n` bytes, the cursor advanced past them; `Format` (cursor
/// unchanged) when fewer than `n` bytes remain. Nothing is allocated before the length is known
/// to be present.
Result<SecretBytes> take_bytes(ByteCursor& cursor, std::size_t n);

}  // namespace orva::core
