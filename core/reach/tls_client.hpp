// One TLS client connection over memory buffers (OpenSSL memory BIOs): TLS 1.3 and 1.2, the
// server verified against the built-in public web roots only (or a test's own trust store), by
// DNS name with SNI or by IP address without it. It never touches a socket; the handshake and
// the pumps move its records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace orva::core {

/// What a TLS client trusts and how long its handshake may wait for the server.
struct TlsClientSettings {
    /// PEM certificates of the only trust anchors; empty means the built-in web roots. Only tests
    /// give their own.
    std::string roots_pem;
    /// The longest wait for one read from the server during the handshake.
    std::chrono::milliseconds handshake_limit{15'000};
};

/// The name the server is checked against: a DNS name (also sent as SNI) or an IP address.
struct TlsServerName {
    std::string text;
    bool is_ip = false;
};

/// An IPv4 or IPv6 address, or a DNS name of 1 to 253 bytes whose labels are 1 to 63 letters,
/// digits and hyphens, not beginning or ending with a hyphen; none for anything else.
std::optional<TlsServerName> tls_server_name(std::string_view host);

/// A TLS client connection. Not thread-safe: its users hold one mutex around every call.
class TlsClient {
public:
    enum class Step { Done, NeedsInput, Failed };

    /// A client for the server name; `Crypto` when OpenSSL cannot set it up or the trust store
    /// holds no certificate.
    static Result<TlsClient> create(const TlsServerName& name, const TlsClientSettings& settings);

    TlsClient(TlsClient&& other) noexcept;
    TlsClient& operator=(TlsClient&& other) noexcept;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient();

    /// Takes records received from the server without reading them yet; false when the buffer
    /// refuses them.
    bool feed(ByteView records);

    /// Advances the handshake with the input given so far. Its own records wait in
    /// `take_records`.
    Step handshake();

    /// Hands over records received from the server and appends what they decrypt to. False once
    /// the server has closed the TLS stream or a record failed; no further input is taken then.
    bool receive(ByteView records, Bytes& plaintext);

    /// Encrypts all of the plaintext into records; false when the connection can no longer send.
    bool send(ByteView plaintext);

    /// Queues the closing alert.
    void close();

    /// Whether records of its own wait to go out (a handshake message, a reply to a key update).
    bool has_records() const;
    /// The records waiting to go out, removed from the client.
    Bytes take_records();

private:
    TlsClient(ssl_ctx_st* context, ssl_st* ssl, bio_st* input, bio_st* output)
        : context_(context), ssl_(ssl), input_(input), output_(output) {}

    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
    bio_st* input_ = nullptr;   // owned by ssl_
    bio_st* output_ = nullptr;  // owned by ssl_
    bool ended_ = false;
};

}  // namespace orva::core
