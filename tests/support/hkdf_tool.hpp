// Test helper: HKDF-SHA256 without salt as the openssl command computes it, to check the key
// derivations against an implementation no one here wrote.
#pragma once

#include <cstdio>
#include <string>

#include "base/secret.hpp"
#include "support/hex.hpp"
#include "base/text.hpp"

namespace orva::test {

/// The 32-byte HKDF-SHA256 output (no salt) of `ikm` and `info` from `openssl kdf`; empty when
/// the tool fails.
inline core::Bytes openssl_hkdf32(core::ByteView ikm, core::ByteView info) {
    std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + core::hex_lower(ikm) +
                          " -kdfopt hexinfo:" + core::hex_lower(info) + " HKDF";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char piece[256];
    while (std::fgets(piece, sizeof piece, pipe)) out += piece;
    if (::pclose(pipe) != 0) return {};
    auto bytes = from_hex(out);
    return bytes.size() == 32 ? bytes : core::Bytes{};
}

}  // namespace orva::test
