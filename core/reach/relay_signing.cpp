/*
 * Derives the names used at the relay and signs requests to it. `sign_relay_request` builds the
 * canonical text, signs its bytes and returns the headers that let the receiver rebuild that text.
 * Each name is a SHA-256 digest cut to a prefix, so the same key gives the same name every time.
 */
#include "reach/relay_signing.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orva::core {

namespace {

// Hashed in front of the link key, so changing it changes the home id and a computer using the old
// label would wait elsewhere.
constexpr std::string_view kHomeLabel = "orva/relay-home/v1";
constexpr std::string_view kCanonicalLabel = "orva-cloud/v1";

}  // namespace

RelayId relay_home_id(const PublicKey32& static_link_key) {
    Bytes input = to_bytes(kHomeLabel);
    input.insert(input.end(), static_link_key.begin(), static_link_key.end());
    auto digest = sha256(input);
    RelayId id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

std::string relay_id_hex(const RelayId& id) { return hex_lower(id); }

std::string relay_key_hash(const PublicKey32& account_key) {
    auto digest = sha256(account_key);
    // 16 of the 32 digest bytes give 32 hex digits.
    return hex_lower(ByteView(digest).first(16));
}

std::string relay_canonical_text(std::string_view method, std::string_view path, ByteView body, std::uint64_t time,
                                 std::string_view nonce) {
    std::string text(kCanonicalLabel);
    text += '\n';
    text += method;
    text += '\n';
    text += path;
    text += '\n';
    text += std::to_string(time);
    text += '\n';
    text += nonce;
    text += '\n';
    // An empty body is hashed too, so the text has six lines for every request.
    text += hex_lower(sha256(body));
    return text;
}

std::array<RelayHeader, 4> sign_relay_request(const Ed25519SigningKey& account_key, std::string_view method,
                                              std::string_view path, ByteView body, std::uint64_t time,
                                              std::string_view nonce) {
    auto signature = account_key.sign(as_bytes(relay_canonical_text(method, path, body, time, nonce)));
    // Time and nonce go out exactly as signed; any other spelling would break verification.
    return {RelayHeader{"x-orva-key", hex_lower(account_key.public_key)},
            RelayHeader{"x-orva-time", std::to_string(time)}, RelayHeader{"x-orva-nonce", std::string(nonce)},
            RelayHeader{"x-orva-sig", hex_lower(signature)}};
}

}  // namespace orva::core
