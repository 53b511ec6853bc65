// Test helper: bytes from a hex text (white space ignored).
#pragma once

#include <string_view>

#include "base/secret.hpp"

namespace orva::test {

// Turns two digits at a time into a byte: for "4a:f0", 4 waits in `pending`, then 4 * 16 + 10
// gives 74. Colons and other non-digits are skipped too, even inside a pair.
inline core::Bytes from_hex(std::string_view text) {
    core::Bytes out;
    int pending = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

// Takes a text of any length: missing bytes stay zero, and bytes beyond N are dropped.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
    auto bytes = from_hex(text);
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
    return out;
}

}  // namespace orva::test
