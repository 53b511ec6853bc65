// A hostile peer's bytes, after a handshake and during one: the frame reader and the receiver
// refuse them with an error and never crash. The first byte picks what the bytes follow.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "link/link.hpp"
#include "crypto/noise.hpp"
#include "link/transport.hpp"

using namespace orva::core;

namespace {

Key32 fixed_key(std::uint8_t fill) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
    return key;
}

// Feeds `bytes` to a fresh reader over a pipe (optionally after one genuine frame) and reads
// until it fails.
void receive_hostile(ByteView bytes, bool genuine_first) {
    static const auto sender = std::make_shared<const NoiseTransportState>(fixed_key(1), fixed_key(2));
    static const auto receiver = std::make_shared<const NoiseTransportState>(fixed_key(2), fixed_key(1));
    auto [a, b] = pipe_pair();
    Transport peer(std::move(a));
    if (genuine_first) {
        LinkWriter writer{
            .cipher = sender, .transport = *transport_try_clone(peer), .nonce = 0, .failed = std::nullopt};
        if (!link_send(writer, ByteView(bytes).first(bytes.size() < 64 ? bytes.size() : 64))) std::abort();
    }
    if (!transport_write_all(peer, bytes)) std::abort();
    transport_shutdown(peer);
    LinkReader reader{.cipher = receiver, .transport = Transport(std::move(b)), .nonce = 0, .failed = std::nullopt};
    int received = 0;
    while (link_recv(reader)) ++received;
    if (genuine_first && received < 1) std::abort();
    if (link_recv(reader)) std::abort();  // a failed reader stays failed
}

// Feeds `bytes` as the initiator's two messages to a responder handshake.
void handshake_hostile(ByteView bytes) {
    auto [a, b] = pipe_pair();
    Transport peer(std::move(a));
    Transport in(std::move(b));
    if (!transport_write_all(peer, bytes)) std::abort();
    transport_shutdown(peer);
    auto responder = NoiseHandshake::start(NoiseHandshake::Role::Responder, fixed_key(3), as_bytes(kLinkPrologue));
    if (!responder) std::abort();
    Bytes buffer(kNoiseMaxMessage);
    auto first = read_frame(in);
    if (!first || !responder->read_message(*first, buffer)) return;
    if (!responder->write_message({}, buffer)) return;  // a low-order ephemeral key is refused here
    auto third = read_frame(in);
    if (!third || !responder->read_message(*third, buffer)) return;
    // Completing the handshake would take the initiator's ephemeral secret: not reachable blind.
    if (!responder->finished()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView bytes(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: receive_hostile(bytes, false); break;
        case 1: receive_hostile(bytes, true); break;
        default: handshake_hostile(bytes); break;
    }
    return 0;
}
