/*
 * Reaches an https site through two relay hops, one tunnel inside the other.
 * connect_via_relay_hops opens TLS to the first hop, asks it for a tunnel to the second, runs a
 * second TLS session through that tunnel and asks the second hop for the site. open_hop_tunnel
 * makes each request with CONNECT and judges the reply. Because of the nesting, the second hop's
 * token and the site's name pass the first hop encrypted.
 */
#include "privacy/hop_tunnel.hpp"

#include <string>

#include "base/ip_address.hpp"
#include "privacy/dns.hpp"
#include "reach/socket_io.hpp"
#include "reach/tls_connection.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxReplyHead = 8192;
constexpr auto kNoAnswer = CoreError::rejected("a relay hop gave no usable answer");

/// The request text, wiped when it goes away: it holds the token.
class ConnectRequest {
public:
    ConnectRequest(std::string_view target, const SecretString& token) {
        // Reserves enough that the appends never reallocate, which would leave an unwiped copy of
        // the token in freed memory. The fixed text takes 59 of the 96 bytes, and the target
        // appears twice.
        text_.reserve(96 + 2 * target.size() + token.size());
        text_.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target);
        text_.append("\r\nProxy-Authorization: Bearer ").append(token.view()).append("\r\n\r\n");
    }
    ~ConnectRequest() { wipe(text_); }
    ConnectRequest(const ConnectRequest&) = delete;
    ConnectRequest& operator=(const ConnectRequest&) = delete;
    ByteView bytes() const { return as_bytes(text_); }

private:
    std::string text_;
};

// For "HTTP/1.1 200 OK" the version is "HTTP/1.1" and the code "200". Only exactly 200 succeeds; a
// line without a code gets the last error.
Status judge_reply(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\r'));
    if (line.empty()) return fail(kNoAnswer);
    std::size_t space = line.find(' ');
    std::string_view version = line.substr(0, space);
    if (version.size() < 7 || !version.starts_with("HTTP/1.")) return fail(kNoAnswer);
    std::string_view code;
    if (space != std::string_view::npos) {
        code = line.substr(space + 1);
        code = code.substr(0, code.find(' '));
    }
    if (code == "200") return {};
    if (code == "403") return fail(CoreError::rejected("a relay hop refused that address"));
    if (code == "407") return fail(CoreError::rejected("a relay hop refused its token"));
    return fail(CoreError::rejected("a relay hop could not reach the next step"));
}

}  // namespace

Status open_hop_tunnel(const Socket& stream, std::string_view host, std::uint16_t port, const SecretString& token,
                       std::chrono::milliseconds reply_limit) {
    // An IPv6 address needs brackets to keep its colons apart from the port: "[2001:db8::1]:443".
    std::string target = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    target += ":" + std::to_string(port);
    {
        ConnectRequest request(target, token);
        ORVA_TRY(socket_send_all(stream.fd(), request.bytes()));
    }
    ORVA_TRY(socket_set_read_limit(stream.fd(), reply_limit));
    std::string head;
    // Reads one byte at a time so that nothing after the blank line is taken: those bytes belong
    // to the tunnel and its next reader.
    while (!head.ends_with("\r\n\r\n")) {
        if (head.size() >= kMaxReplyHead) return fail(kNoAnswer);
        std::uint8_t byte = 0;
        auto n = socket_recv(stream.fd(), std::span(&byte, 1));
        if (!n) return fail(CoreError::io(n.error()));
        if (*n == 0) return fail(kNoAnswer);
        head.push_back(static_cast<char>(byte));
    }
    // The limit was for the reply only; later reads through the tunnel must not inherit it.
    ORVA_TRY(socket_set_read_limit(stream.fd(), std::nullopt));
    return judge_reply(head);
}

Result<Socket> connect_via_relay_hops(const RelayRoute& route, std::string_view host, std::uint16_t port,
                                      const TlsClientSettings& tls) {
    // Checked before any connection is made. A DNS name holds no spaces or line breaks, so it
    // cannot alter the CONNECT request.
    if (port != 443 || (!is_dns_name(host) && !parse_ip_address(host)))
        return fail(CoreError::rejected("the relay carries https sites only"));
    // Each socket has one owner: a failed step closes what it was given, and a `Socket` held
    // here closes itself when this returns early.
    Socket to_first = ORVA_TRY(connect_relay_tls(route.first.host, route.first.port, tls));
    ORVA_TRY(open_hop_tunnel(to_first, route.second.host, route.second.port, route.first.token));
    Socket to_second = ORVA_TRY(connect_tls_pumped(std::move(to_first), route.second.host, tls));
    ORVA_TRY(open_hop_tunnel(to_second, host, 443, route.second.token));
    // The stream now leads to the site itself; TLS with the site is left to the caller.
    return to_second;
}

}  // namespace orva::core
