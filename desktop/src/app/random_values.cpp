/*
 * Draws fresh random bytes into secret buffers and turns part of them into a token or a number.
 */
#include "app/random_values.hpp"

#include "base/secret.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace orva::desktop {

std::string new_media_token() {
    core::SecretArray<32> buffer;
    core::random_bytes(buffer.span());
    return core::hex_lower(buffer.view().first(16));
}

std::uint32_t random_u32() {
    core::SecretArray<32> buffer;
    core::random_bytes(buffer.span());
    auto b = buffer.view();
    // Each byte is widened before its shift; bytes 1, 2, 0, 0 give 513.
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace orva::desktop
