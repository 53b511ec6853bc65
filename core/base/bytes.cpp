/*
 * Holds the `ByteReader` reads that take more than one step. The length-prefixed ones work on a
 * copy of the reader and assign it back only on success, so a failure consumes nothing.
 */
#include "base/bytes.hpp"

#include "base/text.hpp"

namespace orva::core {

Status ByteReader::expect(std::string_view magic) {
    if (remaining() < magic.size() || as_text(bytes_.subspan(at_, magic.size())) != magic)
        return fail(CoreError::format());
    at_ += magic.size();
    return {};
}

Result<ByteView> ByteReader::view16(std::size_t max) {
    ByteReader probe = *this;
    auto length = ORVA_TRY(probe.u16());
    if (length > max) return fail(CoreError::format());
    // Without the copy, a length of 10 with 4 bytes left would fail here with the prefix already
    // consumed.
    auto bytes = ORVA_TRY(probe.view(length));
    *this = probe;
    return bytes;
}

Result<std::string_view> ByteReader::text16(std::size_t max) {
    ByteReader probe = *this;
    auto text = as_text(ORVA_TRY(probe.view16(max)));
    if (!is_valid_utf8(text)) return fail(CoreError::format());
    *this = probe;
    return text;
}

Status ByteReader::skip(std::size_t n) {
    ORVA_TRY(view(n));
    return {};
}

Result<SecretBytes> take_bytes(ByteReader& reader, std::size_t n) {
    auto bytes = ORVA_TRY(reader.view(n));
    return to_secret(bytes);
}

}  // namespace orva::core
