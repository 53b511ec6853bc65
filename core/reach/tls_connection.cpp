#include "reach/tls_connection.hpp"

#include <array>
#include <string>

#include "reach/loopback_pair.hpp"
#include "reach/socket_io.hpp"
#include "reach/tls_pump.hpp"

namespace orva::core {

namespace {

constexpr auto kCertificateRefused = CoreError::rejected("the relay's certificate is not valid for its address");

/// Exchanges records with the server until the client has finished its handshake.
Status run_handshake(TlsClient& client, const Socket& socket) {
    std::array<std::uint8_t, 16'384> buffer;
    while (true) {
        auto step = client.handshake();
        if (client.has_records() && !socket_send_all(socket.fd(), client.take_records()))
            return fail(kCertificateRefused);
        if (step == TlsClient::Step::Done) return {};
        if (step == TlsClient::Step::Failed) return fail(kCertificateRefused);
        auto n = socket_recv(socket.fd(), buffer);
        if (!n || *n == 0) return fail(kCertificateRefused);
        if (!client.feed(ByteView(buffer).first(*n))) return fail(kCertificateRefused);
    }
}

}  // namespace

Result<Socket> connect_tls_pumped(Socket socket, std::string_view host, const TlsClientSettings& settings) {
    auto name = tls_server_name(host);
    if (!name) return fail(CoreError::rejected("not a relay address"));
    auto client = ORVA_TRY(TlsClient::create(*name, settings));
    ORVA_TRY(socket_set_read_limit(socket.fd(), settings.handshake_limit));
    ORVA_TRY(run_handshake(client, socket));
    ORVA_TRY(socket_set_read_limit(socket.fd(), std::nullopt));
    auto [user_end, pump_end] = ORVA_TRY(loopback_socket_pair());
    start_tls_pumps(std::move(client), std::move(socket), std::move(pump_end));
    return std::move(user_end);
}

Result<Socket> connect_relay_tls(std::string_view host, std::uint16_t port, const TlsClientSettings& settings,
                                 std::chrono::milliseconds connect_limit) {
    auto socket = ORVA_TRY(connect_relay_plain(std::string(host) + ":" + std::to_string(port), connect_limit));
    return connect_tls_pumped(std::move(socket), host, settings);
}

}  // namespace orva::core
