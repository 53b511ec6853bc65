#include "link/link.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

using Role = NoiseHandshake::Role;

constexpr std::size_t kFrameHeader = 2;

/// Nagle off on sockets, and both timeouts set.
Status prepare_transport(Transport& transport, const LinkSettings& settings) {
    if (transport.is_socket()) {
        int on = 1;
        if (::setsockopt(transport.socket_fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return fail(CoreError::io(errno));
        }
    }
    ORVA_TRY(transport_set_read_timeout(transport, settings.timeout));
    ORVA_TRY(transport_set_write_timeout(transport, settings.timeout));
    return {};
}

using Clock = std::chrono::steady_clock;

/// Limits the next read or write to what is left before the handshake's deadline, if it has one.
Status arm_deadline(Transport& transport, const LinkSettings& settings) {
    if (!settings.deadline) return {};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*settings.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(CoreError::io(ETIMEDOUT));
    auto limit = std::min(left, settings.timeout);
    ORVA_TRY(transport_set_read_timeout(transport, limit));
    ORVA_TRY(transport_set_write_timeout(transport, limit));
    return {};
}

/// Fills `buffer`, each read waiting at most for what is left before the deadline.
Status read_exact_by_deadline(Transport& transport, std::span<std::uint8_t> buffer, const LinkSettings& settings) {
    while (!buffer.empty()) {
        ORVA_TRY(arm_deadline(transport, settings));
        auto n = transport_read(transport, buffer);
        if (!n) {
            if (n.error().error_number() == EINTR) continue;
            return fail(n.error());
        }
        if (*n == 0) return fail(CoreError::io(kUnexpectedEnd));
        buffer = buffer.subspan(*n);
    }
    return {};
}

/// How long a reader of a handshake message waits awake before it sleeps. The peer answers after
/// at most three key agreements (about 35 µs each here), and on this kind of machine a sleeping
/// thread takes 40 to 100 µs to wake: waiting awake for one turn costs less than that wake-up.
constexpr std::chrono::microseconds kAnswerSpin{300};

/// How the handshakes' waits for answers have gone, across the process.
SpinHistory& answer_spins() {
    static SpinHistory history;
    return history;
}

/// Reads a frame's body into `body`, whose memory serves each message of the handshake in turn.
Status read_handshake_frame(Transport& transport, Bytes& body, const LinkSettings& settings) {
    (void)transport_spin_for_bytes(transport, kAnswerSpin, answer_spins());
    std::uint8_t header[kFrameHeader];
    ORVA_TRY(read_exact_by_deadline(transport, header, settings));
    body.resize(get_u16(header));
    return read_exact_by_deadline(transport, body, settings);
}

void put_frame_header(std::uint8_t* out, std::size_t length) {
    out[0] = static_cast<std::uint8_t>(length >> 8);
    out[1] = static_cast<std::uint8_t>(length);
}

/// What a handshake may do beside its messages.
struct HandshakeExtras {
    /// The responder's keys made ahead.
    EphemeralReserve* reserve = nullptr;
    /// Called once this side's first message is written, before anything is read.
    std::function<Status()> after_first_message;
};

Result<Link> run_handshake(Transport transport, const LinkIdentity& identity, Role role, const LinkSettings& settings,
                           const HandshakeExtras& extras = {}) {
    EphemeralReserve* reserve = extras.reserve;
    ORVA_TRY(prepare_transport(transport, settings));
    auto ephemeral = reserve ? reserve->take() : new_noise_ephemeral();
    auto handshake = ORVA_TRY(NoiseHandshake::start(role, identity.private_key, identity.public_key,
                                                    std::move(ephemeral), as_bytes(settings.prologue)));
    // The messages this side writes and the (unread) payloads of those it reads, with room in
    // front for a frame's length, so that a message goes out as it was written.
    Bytes buffer(kFrameHeader + kNoiseMaxMessage, 0);
    const std::span<std::uint8_t> messages = std::span(buffer).subspan(kFrameHeader);
    Bytes message;  // the peer's messages
    bool wrote_before = false;
    while (!handshake.finished()) {
        if (handshake.my_turn()) {
            std::size_t length = ORVA_TRY(handshake.write_message({}, messages));
            put_frame_header(buffer.data(), length);
            ORVA_TRY(arm_deadline(transport, settings));
            ORVA_TRY(transport_write_all(transport, ByteView(buffer).first(kFrameHeader + length)));
            const bool first = !wrote_before;
            wrote_before = true;
            if (first && extras.after_first_message) ORVA_TRY(extras.after_first_message());
            // An initiator's message 1 is out and the responder works on message 2 meanwhile:
            // time to agree with a pinned key.
            if (first && role == Role::Initiator && settings.responder_pin) {
                handshake.expect_remote_static(*settings.responder_pin);
            }
            // A responder's message 2 is out and the initiator spends three agreements on its
            // answer: time enough to make the key of the next handshake.
            if (reserve) reserve->refill();
        } else {
            ORVA_TRY(read_handshake_frame(transport, message, settings));
            ORVA_TRY(handshake.read_message(message, messages));
            // Message 2 carried the responder's key: a stranger gets no message 3, so never ours.
            if (role == Role::Initiator && settings.responder_pin &&
                handshake.remote_static() != settings.responder_pin) {
                return fail(link_pin_mismatch());
            }
        }
    }
    return finish_handshake(handshake, std::move(transport), settings);
}

LinkIdentity identity_of(const Key32& private_key) {
    return LinkIdentity{.private_key = private_key, .public_key = x25519_public_key(private_key)};
}

/// Reads one frame's body into `body`, which takes the body's size.
template <typename Buffer>
Status read_frame_into(const Transport& transport, Buffer& body) {
    std::uint8_t header[kFrameHeader];
    ORVA_TRY(transport_read_exact(transport, header));
    body.resize(get_u16(header));
    return transport_read_exact(transport, body);
}

}  // namespace

Result<LinkIdentity> new_link_identity() {
    LinkIdentity identity;
    identity.private_key = random_key32();
    identity.public_key = x25519_public_key(identity.private_key);
    return identity;
}

NoiseEphemeral EphemeralReserve::take() {
    {
        std::lock_guard lock(mutex_);
        if (next_) {
            NoiseEphemeral ready = std::move(*next_);
            next_.reset();
            return ready;
        }
    }
    return new_noise_ephemeral();
}

void EphemeralReserve::refill() {
    if (ready()) return;
    auto made = new_noise_ephemeral();  // outside the lock: a derivation takes a while
    std::lock_guard lock(mutex_);
    if (!next_) next_ = std::move(made);
}

bool EphemeralReserve::ready() const {
    std::lock_guard lock(mutex_);
    return next_.has_value();
}

CoreError link_pin_mismatch() { return CoreError::rejected("the device that answered is not the expected one"); }

bool is_link_pin_mismatch(const CoreError& error) { return error == link_pin_mismatch(); }

Result<Link> connect_link(Transport transport, const LinkIdentity& identity, const LinkSettings& settings) {
    return run_handshake(std::move(transport), identity, Role::Initiator, settings);
}

Result<Link> connect_link(Transport transport, const Key32& private_key, const LinkSettings& settings) {
    return connect_link(std::move(transport), identity_of(private_key), settings);
}

Result<Link> connect_link_tcp(Socket socket, const LinkIdentity& identity, const LinkSettings& settings) {
    return connect_link(Transport(std::move(socket)), identity, settings);
}

Result<Link> accept_link(Transport transport, const LinkIdentity& identity, const LinkSettings& settings) {
    return run_handshake(std::move(transport), identity, Role::Responder, settings);
}

Result<Link> accept_link(Transport transport, const LinkIdentity& identity, EphemeralReserve& reserve,
                         const LinkSettings& settings) {
    return run_handshake(std::move(transport), identity, Role::Responder, settings,
                         {.reserve = &reserve, .after_first_message = {}});
}

Result<Link> accept_link(Transport transport, const Key32& private_key, const LinkSettings& settings) {
    return accept_link(std::move(transport), identity_of(private_key), settings);
}

Result<Link> finish_handshake(const NoiseHandshake& handshake, Transport transport, const LinkSettings& settings) {
    if (!handshake.finished()) return fail(CoreError::crypto());
    const auto& hash = handshake.handshake_hash();
    auto peer = handshake.remote_static();
    if (!peer) return fail(CoreError::crypto());
    auto keys = ORVA_TRY(handshake.split());
    auto cipher = std::make_shared<const NoiseTransportState>(std::move(keys));
    ORVA_TRY(transport_set_read_timeout(transport, settings.timeout));
    ORVA_TRY(transport_set_write_timeout(transport, settings.timeout));
    Transport writer_transport = ORVA_TRY(transport_try_clone(transport));
    Transport reader_transport = ORVA_TRY(transport_try_clone(transport));
    return Link{
        .short_code = short_comparison_code(hash),
        .long_code = long_comparison_code(hash),
        .peer_static = *peer,
        .writer =
            LinkWriter{.cipher = cipher, .transport = std::move(writer_transport), .nonce = 0, .failed = std::nullopt},
        .reader =
            LinkReader{.cipher = cipher, .transport = std::move(reader_transport), .nonce = 0, .failed = std::nullopt},
        .transport = std::move(transport),
    };
}

Status link_send(LinkWriter& writer, ByteView plaintext) {
    if (plaintext.size() > kMaxLinkPlaintext) return fail(CoreError::format());
    if (writer.failed) return fail(*writer.failed);
    if (writer.nonce == UINT64_MAX) return fail(CoreError::rejected("nonce exhausted"));
    std::size_t body = plaintext.size() + kNoiseTagSize;
    // The header and the ciphertext are made where they are written from: in a pipe's own buffer,
    // or in the one allocation of this message for a socket. (The callable holds one reference,
    // so it needs no allocation of its own.)
    struct Sealing {
        const LinkWriter& writer;
        ByteView plaintext;
        std::size_t body;
    } sealing{writer, plaintext, body};
    auto sent = transport_write_with(writer.transport, kFrameHeader + body, [&sealing](std::span<std::uint8_t> frame) {
        put_frame_header(frame.data(), sealing.body);
        return sealing.writer.cipher->encrypt(sealing.writer.nonce, sealing.plaintext, frame.subspan(kFrameHeader));
    });
    if (!sent) {
        writer.failed = sent.error();  // part of the frame may be out: nothing may follow it
        return sent;
    }
    ++writer.nonce;
    return {};
}

Result<SecretBytes> link_recv(LinkReader& reader) {
    if (reader.failed) return fail(*reader.failed);
    std::uint8_t header[kFrameHeader];
    if (auto status = transport_read_exact(reader.transport, header); !status) {
        reader.failed = status.error();
        return fail(status.error());
    }
    // One allocation for the message: the ciphertext is opened into it straight from a pipe's
    // buffer, or read into it from a socket and opened in place.
    struct Opening {
        LinkReader& reader;
        SecretBytes message;
        bool exhausted = false;
    } opening{reader, SecretBytes(get_u16(header))};
    SecretBytes& message = opening.message;
    auto opened = transport_read_exact_with(reader.transport, message, [&opening](ByteView ciphertext) -> Status {
        LinkReader& reader = opening.reader;
        if (reader.nonce == UINT64_MAX) {
            opening.exhausted = true;
            return {};
        }
        std::uint64_t nonce = reader.nonce++;
        if (ciphertext.size() < kNoiseTagSize) return fail(CoreError::crypto());
        return reader.cipher->decrypt(nonce, ciphertext,
                                      std::span(opening.message).first(ciphertext.size() - kNoiseTagSize));
    });
    if (opening.exhausted) return fail(CoreError::rejected("nonce exhausted"));
    if (!opened) {
        reader.failed = opened.error();
        return fail(opened.error());
    }
    message.resize(message.size() - kNoiseTagSize);
    return std::move(message);
}

Status write_frame(const Transport& transport, ByteView body) {
    if (body.size() > kMaxFrameBody) return fail(CoreError::format());
    Bytes frame(kFrameHeader + body.size());
    put_frame_header(frame.data(), body.size());
    if (!body.empty()) std::memcpy(frame.data() + kFrameHeader, body.data(), body.size());
    return transport_write_all(transport, frame);
}

Result<Bytes> read_frame(const Transport& transport) {
    Bytes body;
    ORVA_TRY(read_frame_into(transport, body));
    return body;
}

std::string short_comparison_code(const std::array<std::uint8_t, 32>& handshake_hash) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(get_u32(handshake_hash.data()) % 1'000'000u));
    return text;
}

std::string long_comparison_code(const std::array<std::uint8_t, 32>& handshake_hash) {
    char text[24];
    std::snprintf(text, sizeof text, "%010llu",
                  static_cast<unsigned long long>(get_u64(handshake_hash.data()) % 10'000'000'000ull));
    return text;
}

std::string link_fingerprint(const PublicKey32& public_key) {
    auto digest = sha256(public_key);
    auto hex = hex_lower(ByteView(digest).first(6));
    return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4);
}

Result<Link> connect_carry_on_service(const Sender<Transport>& local_connections, const LinkIdentity& identity,
                                      const LinkSettings& settings) {
    auto [ours, theirs] = pipe_pair();
    // Message 1 goes into the pipe before the service gets its end, so the service finds it
    // waiting and the two do not take turns twice. A refused send drops the service's end at
    // once, so nothing is left waiting on it.
    HandshakeExtras extras{.after_first_message = [&local_connections, &theirs]() -> Status {
        if (!local_connections.send(Transport(std::move(theirs)))) {
            return fail(CoreError::rejected("the Dozid-Uv service has stopped"));
        }
        return {};
    }};
    return run_handshake(Transport(std::move(ours)), identity, Role::Initiator, settings, extras);
}

Result<Link> connect_carry_on_service(const Sender<Transport>& local_connections, const LinkSettings& settings) {
    auto identity = ORVA_TRY(new_link_identity());
    return connect_carry_on_service(local_connections, identity, settings);
}

}  // namespace orva::core
