#include "base/base64.hpp"

#include <sodium.h>

namespace orva::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating NUL
    return out;
}

/// The text with the leftover bits of its last character cleared, so that the strict decoder
/// takes what a lenient reader would. A text whose last character is not in the alphabet is
/// left as it is, for the decoder to refuse.
std::string clear_leftover_bits(std::string_view text, std::string_view alphabet) {
    std::string out(text);
    std::size_t data = out.find_last_not_of('=');
    if (data == std::string::npos) return out;
    std::size_t in_group = (out.find('=') == std::string::npos ? out.size() : data + 1) % 4;
    auto value = alphabet.find(out[data]);
    if (value == std::string_view::npos) return out;
    // Two characters carry one byte and four spare bits, three carry two bytes and two spare bits.
    if (in_group == 2) out[data] = alphabet[value & 0x30];
    if (in_group == 3) out[data] = alphabet[value & 0x3C];
    return out;
}

std::optional<Bytes> decode(std::string_view text, int variant) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr, variant) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<Bytes> base64_decode(std::string_view text, LeftoverBits leftover) {
    if (leftover == LeftoverBits::Ignored)
        return decode(clear_leftover_bits(text, kStandard), sodium_base64_VARIANT_ORIGINAL);
    return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::optional<Bytes> base64url_decode(std::string_view text) {
    return decode(clear_leftover_bits(text, kUrlSafe), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace orva::core
