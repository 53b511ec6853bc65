// Base64 (RFC 4648): the standard alphabet with "=" padding and the URL-safe alphabet without,
// in both directions, through libsodium's codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace orva::core {

/// What a decoder does with the bits that the last character holds beyond the last whole byte.
enum class LeftoverBits : std::uint8_t {
    MustBeZero,  // the strict rule: one text for each byte string
    Ignored,     // any value passes, as lenient readers take it
};

/// Standard base64 with "=" padding: 4 × ⌈n ÷ 3⌉ characters; no bytes give the empty text.
std::string base64_encode(ByteView bytes);

/// Standard base64 with padding: a length that is a multiple of 4, at most two "=" and only at
/// the end, nothing outside the alphabet (no white space). The empty text gives no bytes.
std::optional<Bytes> base64_decode(std::string_view text, LeftoverBits leftover = LeftoverBits::MustBeZero);

/// URL-safe base64 ("-" and "_" for "+" and "/") without padding.
std::string base64url_encode(ByteView bytes);

/// URL-safe base64 without padding ("=" is refused, as is a length that leaves one character
/// over); the leftover bits of the last group are ignored.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace orva::core
