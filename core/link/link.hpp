// The end-to-end encrypted link to a phone or an in-process service: a Noise XX handshake over a
// transport, then one encrypted message per length-prefixed frame.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "crypto/noise.hpp"
#include "base/secret.hpp"
#include "link/transport.hpp"

namespace orva::core {

/// The prologue both sides of every link mix into the handshake.
inline constexpr std::string_view kLinkPrologue = "orva/link/v2";
/// The largest frame body, and so the largest message plaintext: 65,535 less the tag.
inline constexpr std::size_t kMaxFrameBody = 65535;
inline constexpr std::size_t kMaxLinkPlaintext = kMaxFrameBody - kNoiseTagSize;

/// The static X25519 key pair one side shows in its handshakes.
struct LinkIdentity {
    Key32 private_key;
    PublicKey32 public_key{};
};

/// A fresh identity from the system random source.
Result<LinkIdentity> new_link_identity();

/// What a handshake is run with.
struct LinkSettings {
    /// The read and write timeout of the transport during and after the handshake.
    std::chrono::milliseconds timeout = kTransportTimeout;
    std::string_view prologue = kLinkPrologue;
    /// When set, the whole handshake ends by then (`Io` with ETIMEDOUT), however slowly the peer
    /// hands over its bytes: each read and write waits only for what is left.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    /// For the initiator: the static key the responder must show. It is compared as soon as
    /// message 2 is read, and on a mismatch the handshake stops before message 3, so a stranger
    /// never learns this side's static key (`link_pin_mismatch`). The responder ignores it.
    std::optional<PublicKey32> responder_pin{};
};

/// The error of a handshake whose responder showed another key than `LinkSettings::responder_pin`.
CoreError link_pin_mismatch();
bool is_link_pin_mismatch(const CoreError& error);

/// The sending half: its own transport handle and the next send nonce.
struct LinkWriter {
    std::shared_ptr<const NoiseTransportState> cipher;
    Transport transport;
    std::uint64_t nonce = 0;
    /// The first failure of a send; every later send gives it again.
    std::optional<CoreError> failed;
};

/// The receiving half: its own transport handle and the next receive nonce.
struct LinkReader {
    std::shared_ptr<const NoiseTransportState> cipher;
    Transport transport;
    std::uint64_t nonce = 0;
    /// The first failure of a receive; every later receive gives it again.
    std::optional<CoreError> failed;
};

/// A finished handshake: both comparison codes, the peer's static key and the two halves.
struct Link {
    std::string short_code;
    std::string long_code;
    PublicKey32 peer_static{};
    LinkWriter writer;
    LinkReader reader;
    /// Kept for setting timeouts and for shutting the link down.
    Transport transport;
};

/// Runs the handshake as initiator. On failure the transport is released (a socket closes, a
/// pipe end closes unless a clone of it is held elsewhere).
Result<Link> connect_link(Transport transport, const LinkIdentity& identity, const LinkSettings& settings = {});
/// The same with only the private key, whose public key is derived again first.
Result<Link> connect_link(Transport transport, const Key32& private_key, const LinkSettings& settings = {});

/// `connect_link` over a connected TCP socket with the identity's private key.
Result<Link> connect_link_tcp(Socket socket, const LinkIdentity& identity, const LinkSettings& settings = {});

/// Ephemeral keys a responder makes ahead. A handshake run with it takes the key made during the
/// one before (or makes one at once when none is ready), and once it has sent message 2, while the
/// initiator works on its answer, makes the key the next handshake takes, so that no handshake
/// waits for its own key. Each key leaves the reserve with the one handshake that uses it. Safe to
/// share between threads.
class EphemeralReserve {
public:
    /// The key made ahead, or a fresh one when none is ready.
    NoiseEphemeral take();
    /// Makes the next key unless one is ready.
    void refill();
    /// True when a key is waiting for the next handshake.
    bool ready() const;

private:
    mutable std::mutex mutex_;
    std::optional<NoiseEphemeral> next_;
};

/// Runs the handshake as responder; on failure the transport is released.
Result<Link> accept_link(Transport transport, const LinkIdentity& identity, const LinkSettings& settings = {});
/// The same with its ephemeral key from `reserve`, which it refills while it waits for message 3.
Result<Link> accept_link(Transport transport, const LinkIdentity& identity, EphemeralReserve& reserve,
                         const LinkSettings& settings = {});
/// The same with only the private key, whose public key is derived again first.
Result<Link> accept_link(Transport transport, const Key32& private_key, const LinkSettings& settings = {});

/// Turns a completed handshake into a `Link` over `transport`. `Crypto` when the handshake is
/// not complete, `Io` when the transport's timeouts or clones cannot be set up.
Result<Link> finish_handshake(const NoiseHandshake& handshake, Transport transport, const LinkSettings& settings = {});

/// Sends one message of at most 65,519 bytes as one frame. `Format` for a longer one,
/// `Rejected` "nonce exhausted", `Io` when writing fails.
Status link_send(LinkWriter& writer, ByteView plaintext);

/// Receives the next message. `Io` when reading fails, `Crypto` when the frame does not decrypt
/// (lost, repeated, reordered or altered); after any failure the reader stays unusable.
Result<SecretBytes> link_recv(LinkReader& reader);

/// Writes a two-byte big-endian length and the body. `Format` for a body over 65,535 bytes.
Status write_frame(const Transport& transport, ByteView body);

/// Reads the next frame's body. `Io` when reading fails or the stream ends.
Result<Bytes> read_frame(const Transport& transport);

/// The 6-digit code of a handshake hash: its first four bytes, big-endian, modulo 10^6.
std::string short_comparison_code(const std::array<std::uint8_t, 32>& handshake_hash);
/// The 10-digit code of a handshake hash: its first eight bytes, big-endian, modulo 10^10.
std::string long_comparison_code(const std::array<std::uint8_t, 32>& handshake_hash);

/// Names a device by its link key: the first 6 bytes of the key's SHA-256 as three groups of
/// four lowercase hex digits, e.g. "3fa2 91c0 7b1e".
std::string link_fingerprint(const PublicKey32& public_key);

/// Opens a link to an in-process Dozid-Uv service: hands one end of a new pipe to the service's
/// channel for local connections and runs the handshake on the other with `identity`.
/// `Rejected` "the Dozid-Uv service has stopped" when the service is gone.
Result<Link> connect_carry_on_service(const Sender<Transport>& local_connections, const LinkIdentity& identity,
                                      const LinkSettings& settings = {});
/// The same with a fresh single-use identity (one key derivation more).
Result<Link> connect_carry_on_service(const Sender<Transport>& local_connections, const LinkSettings& settings = {});

}  // namespace orva::core
