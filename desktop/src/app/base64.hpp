// Base64 (RFC 4648), standard and URL-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace orva::desktop {

/// RFC 4648 base64 with "=" padding.
std::string base64_encode(core::ByteView bytes);
/// Strict standard base64: length a multiple of 4, at most two "=", leftover bits zero.
std::optional<core::Bytes> base64_decode(std::string_view text);
/// URL-safe base64 without padding.
std::string base64url_encode(core::ByteView bytes);
/// URL-safe base64 without padding; the leftover bits of the last group are ignored.
std::optional<core::Bytes> base64url_decode(std::string_view text);

}  // namespace orva::desktop
