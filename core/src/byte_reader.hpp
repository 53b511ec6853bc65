// A forward-only reader over the bytes of a record, for the record decoders: every read past the
// end is a `Format` error, and nothing is copied until the caller asks.
#pragma once

#include <array>
#include <cstdint>

#include "errors.hpp"
#include "secret.hpp"
#include "text.hpp"

namespace orva::core {

class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

    /// Bytes not read yet.
    std::size_t left() const { return bytes_.size() - at_; }

    /// The next `n` bytes.
    Result<ByteView> take(std::size_t n) {
        if (left() < n) return fail(CoreError::format());
        ByteView out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    Result<std::uint8_t> u8() { return ORVA_TRY(take(1))[0]; }
    Result<std::uint16_t> u16() { return get_u16(ORVA_TRY(take(2)).data()); }
    Result<std::uint32_t> u32() { return get_u32(ORVA_TRY(take(4)).data()); }
    Result<std::uint64_t> u64() { return get_u64(ORVA_TRY(take(8)).data()); }

    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> array() {
        auto bytes = ORVA_TRY(take(N));
        std::array<std::uint8_t, N> out{};
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }

    /// A 16-bit count, refused above `max`.
    Result<std::size_t> count(std::size_t max) {
        std::size_t n = ORVA_TRY(u16());
        if (n > max) return fail(CoreError::format());
        return n;
    }

    /// A 16-bit length and that many bytes, the length refused above `max`.
    Result<ByteView> str16(std::size_t max) { return take(ORVA_TRY(count(max))); }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

}  // namespace orva::core
