#include "privacy/proxy.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file_ops.hpp"
#include "base/ports.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "privacy/dns.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kHeadPiece = 1024;
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::size_t kCopyBuffer = 1024 * 1024;  // left uninitialised: idle tunnels touch little of it
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;
constexpr std::string_view kUserAgent = "orva-dns/1.0";

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

/// Sends every byte; never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool set_read_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool remove_read_limit(int fd) { return set_read_limit(fd, std::chrono::milliseconds(0)); }

Result<int> plain_tcp_connect(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds limit) {
    sockaddr_storage target;
    socklen_t length = make_socket_address(address, port, target);
    int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(CoreError::io());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), length);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return fail(CoreError::io());
    }
    if (rc != 0) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t error_length = sizeof error;
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
            ::close(fd);
            return fail(CoreError::io());
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return fail(CoreError::io());
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Result<int> connect_upstream(const DohProxy& proxy, const IpAddress& address, std::uint16_t port) {
    const auto& options = *proxy.options;
    if (options.connect) return options.connect(address, port, options.connect_limit);
    return plain_tcp_connect(address, port, options.connect_limit);
}

/// The text split at every single space.
std::vector<std::string_view> split_at_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            parts.push_back(line.substr(start));
            return parts;
        }
        parts.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

bool is_http1_version(std::string_view version) { return version.size() >= 7 && version.starts_with("HTTP/1."); }

std::optional<ProxyRequest> parse_connect(std::string_view buffer) {
    std::string_view line = buffer.substr(0, buffer.find('\r'));
    if (!is_valid_utf8(line)) return std::nullopt;
    auto parts = split_at_spaces(line);
    if (parts.size() != 3 || parts[0] != "CONNECT" || !is_http1_version(parts[2])) return std::nullopt;
    std::string_view target = parts[1];
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(target.substr(colon + 1), kProxyPort);
    if (!port) return std::nullopt;
    auto host = normalize_connect_host(target.substr(0, colon));
    if (!host) return std::nullopt;
    return ProxyRequest{ProxyRequest::Kind::Connect, std::move(*host), *port, {}};
}

ProxyRequest parse_plain_http(std::string_view head, std::string_view body) {
    ProxyRequest refused;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!is_valid_utf8(lines[0])) return refused;
    auto parts = split_at_spaces(lines[0]);
    if (parts.size() != 3) return refused;
    std::string_view method = parts[0];
    std::string_view target = parts[1];
    std::string_view version = parts[2];
    bool capitals = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!capitals || method == "CONNECT" || !is_http1_version(version)) return refused;
    if (target.size() < 7 || !target.starts_with("http://")) return refused;

    std::string_view rest = target.substr(7);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    std::string_view host_text = authority;
    std::uint16_t port = 80;
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.substr(colon + 1).find(']') == std::string_view::npos) {
        auto parsed = parse_port(authority.substr(colon + 1), kProxyPort);
        if (!parsed) return refused;
        port = *parsed;
        host_text = authority.substr(0, colon);
    }
    auto host = normalize_connect_host(host_text);
    if (!host) return refused;

    std::string out;
    out.reserve(head.size() + body.size() + 64);
    out.append(method).append(" ");
    if (!path.starts_with('/')) out.push_back('/');
    out.append(path).append(" ").append(version).append("\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view name = lines[i].substr(0, lines[i].find(':'));
        if (is_hop_by_hop_header(name)) continue;
        out.append(lines[i]).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    return ProxyRequest{ProxyRequest::Kind::PlainHttp, std::move(*host), port, std::move(out)};
}

enum class HeadRead { Complete, Ended };

/// Reads until the buffer holds CR LF CR LF; `Ended` on an error, a time-out, the end of the
/// stream or a buffer that would pass 8192 bytes.
HeadRead read_request_head(int client, std::string& buffer) {
    char piece[kHeadPiece];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HeadRead::Ended;
        if (buffer.size() + static_cast<std::size_t>(n) > kMaxHeadBytes) return HeadRead::Ended;
        buffer.append(piece, static_cast<std::size_t>(n));
    }
    return HeadRead::Complete;
}

/// Sends the 200 reply and relays between the client and `upstream`; closes `upstream`.
void open_tunnel(int client, int upstream) {
    if (!send_all(client, kProxyTunnelOpen) || !remove_read_limit(client)) {
        close_fd(upstream);
        return;
    }
    int second = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        close_fd(upstream);
        return;
    }
    (void)relay_both_ways(second, upstream);
}

void serve_connect(const DohProxy& proxy, int client, DohClient& resolver, std::span<const std::string> endpoints,
                   const std::string& host, std::uint16_t port) {
    if (is_phishing_host(*proxy.filters, host)) {
        proxy.phishing_blocked->fetch_add(1);
        send_all(client, kProxyRefused);
        return;
    }
    bool local = is_local_host(host);
    bool local_allowed = proxy.local_targets_allowed->load();
    if (local && !local_allowed) {
        send_all(client, kProxyRefused);
        return;
    }

    std::uint32_t id = proxy.next_connection_id->fetch_add(1);
    {
        std::lock_guard lock(proxy.live_connections->mutex);
        int duplicate = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
        if (duplicate >= 0) {
            auto [it, inserted] = proxy.live_connections->sockets.try_emplace(id, duplicate);
            if (!inserted) {
                close_fd(it->second);
                it->second = duplicate;
            }
        }
    }

    std::optional<RelayTunnelOpener> route;
    {
        std::lock_guard lock(proxy.relay_route->mutex);
        route = proxy.relay_route->route;
    }
    if (route && *route && !local) {
        auto tunnel = (*route)(host, port);
        if (tunnel) {
            proxy.relayed->fetch_add(1);
            open_tunnel(client, *tunnel);
        } else {
            proxy.relay_failures->fetch_add(1);
            send_all(client, kProxyUnreachable);
        }
    } else {
        std::vector<IpAddress> addresses;
        if (local) {
            addresses = local_addresses_for(host);
        } else if (auto literal = parse_ip_address(host)) {
            addresses = {*literal};
        } else {
            addresses = resolve_host(proxy, resolver, endpoints, host);
        }
        if (!local && !proxy.local_targets_allowed->load()) keep_public_addresses(addresses);
        std::optional<int> upstream;
        for (const auto& address : addresses) {
            auto connected = connect_upstream(proxy, address, port);
            if (connected) {
                upstream = *connected;
                break;
            }
        }
        if (upstream) open_tunnel(client, *upstream);
        else send_all(client, kProxyUnreachable);
    }

    std::lock_guard lock(proxy.live_connections->mutex);
    auto it = proxy.live_connections->sockets.find(id);
    if (it != proxy.live_connections->sockets.end()) {
        close_fd(it->second);
        proxy.live_connections->sockets.erase(it);
    }
}

/// Fields of one /proc/net/tcp address "HEX:PORT".
std::optional<std::pair<IpAddress, std::uint16_t>> parse_table_address(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    std::string_view port_hex = text.substr(colon + 1);
    if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
    auto word = [](std::string_view digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (char c : digits) {
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (v < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(v);
        }
        return value;
    };
    IpAddress address;
    address.is_v6 = hex.size() == 32;
    // The kernel prints each 32-bit word of the address as a number in the machine's order.
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        auto value = word(hex.substr(i * 8, 8));
        if (!value) return std::nullopt;
        std::memcpy(address.bytes.data() + i * 4, &*value, 4);
    }
    auto port = word(port_hex);
    if (!port) return std::nullopt;
    return std::pair{address, static_cast<std::uint16_t>(*port)};
}

IpAddress as_mapped_v6(const IpAddress& address) {
    if (address.is_v6) return address;
    IpAddress mapped;
    mapped.is_v6 = true;
    mapped.bytes[10] = 0xff;
    mapped.bytes[11] = 0xff;
    std::memcpy(mapped.bytes.data() + 12, address.bytes.data(), 4);
    return mapped;
}

/// The kernel's table, empty when it cannot be read.
std::string read_kernel_table(const char* path) {
    auto bytes = posix_file_ops().read_file(path);
    if (!bytes || !*bytes) return {};
    return std::string(as_text(**bytes));
}

bool is_loopback_peer(const IpAddress& address) {
    if (!address.is_v6) return address.bytes[0] == 127;
    IpAddress loopback6;
    loopback6.is_v6 = true;
    loopback6.bytes[15] = 1;
    return address == loopback6;
}

void proxy_connection_thread(DohProxy proxy, int client, std::shared_ptr<DohClient> resolver,
                             std::shared_ptr<const std::vector<std::string>> endpoints,
                             std::shared_ptr<std::atomic<std::size_t>> live_count) {
    (void)handle_proxy_connection(proxy, client, *resolver, *endpoints);
    live_count->fetch_sub(1);
}

void proxy_accept_loop(int listener, DohProxy proxy, std::shared_ptr<DohClient> resolver,
                       std::shared_ptr<const std::vector<std::string>> endpoints,
                       std::shared_ptr<std::atomic<std::size_t>> live_count) {
    while (true) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        auto peer_address = from_socket_address(peer);
        if (!peer_address || !is_loopback_peer(peer_address->first)) {
            ::close(client);
            continue;
        }
        // Only the owner's own programs may use the proxy (and with it the relay hops and
        // the local-network opening): the peer's socket must belong to this user.
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        std::optional<std::pair<IpAddress, std::uint16_t>> local_address;
        if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
            local_address = from_socket_address(local);
        }
        auto owner = local_address ? loopback_peer_uid(peer_address->first, peer_address->second, local_address->first,
                                                       local_address->second)
                                   : std::nullopt;
        if (!owner || *owner != ::geteuid()) {
            ::close(client);
            continue;
        }
        if (live_count->load() >= kMaxProxyConnections) {
            ::close(client);
            continue;
        }
        int one = 1;  // tunnels carry interactive TLS: no Nagle delay on small writes
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        live_count->fetch_add(1);
        auto started = start_detached([proxy, client, resolver, endpoints, live_count] {
            proxy_connection_thread(proxy, client, resolver, endpoints, live_count);
        });
        if (!started) {
            live_count->fetch_sub(1);
            ::close(client);
        }
    }
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
    return equals_ascii_lower(name, "connection") || equals_ascii_lower(name, "proxy-connection") ||
           equals_ascii_lower(name, "keep-alive") || equals_ascii_lower(name, "proxy-authorization");
}

std::optional<std::string> normalize_connect_host(std::string_view host) {
    if (host.size() > 1 && host.starts_with('[') && host.ends_with(']')) {
        auto address = parse_ip_address(host.substr(1, host.size() - 2));
        if (!address || !address->is_v6) return std::nullopt;
        return ip_address_text(*address);
    }
    if (auto address = parse_ip_address(host); address && !address->is_v6) return std::string(host);
    if (!is_dns_name(host)) return std::nullopt;
    return ascii_lower(host);
}

ProxyRequest parse_proxy_request(std::string_view buffer) {
    std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    if (auto connect = parse_connect(buffer)) return std::move(*connect);
    return parse_plain_http(buffer.substr(0, end), buffer.substr(end + 4));
}

Status relay_both_ways(int client, int upstream) {
    int client_writer = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    int upstream_reader = client_writer < 0 ? -1 : ::fcntl(upstream, F_DUPFD_CLOEXEC, 0);
    if (client_writer < 0 || upstream_reader < 0) {
        close_fd(client_writer);
        close_fd(client);
        close_fd(upstream);
        return fail(CoreError::io());
    }
    auto copy = [](int from, int to) {
        std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
        while (true) {
            ssize_t n = ::recv(from, buffer.get(), kCopyBuffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!send_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(to, SHUT_WR);
    };
    auto copier = start_thread([=] {
        copy(upstream_reader, client_writer);
        ::close(upstream_reader);
        ::close(client_writer);
    });
    if (!copier) {
        close_fd(upstream_reader);
        close_fd(client_writer);
        close_fd(client);
        close_fd(upstream);
        return fail(copier.error());
    }
    copy(client, upstream);
    copier->join();
    ::close(client);
    ::close(upstream);
    return {};
}

Status forward_plain_http(const DohProxy& proxy, int client, const ForwardRequest& request) {
    std::optional<int> upstream;
    for (const auto& address : local_addresses_for(request.host)) {
        auto connected = connect_upstream(proxy, address, request.port);
        if (connected) {
            upstream = *connected;
            break;
        }
    }
    if (!upstream) {
        send_all(client, kProxyUnreachable);
        ::close(client);
        return fail(CoreError::io());
    }
    if (!send_all(*upstream, request.bytes) || !remove_read_limit(client)) {
        ::close(*upstream);
        ::close(client);
        return fail(CoreError::io());
    }
    return relay_both_ways(client, *upstream);
}

Status handle_proxy_connection(const DohProxy& proxy, int client, DohClient& resolver,
                               std::span<const std::string> endpoints) {
    if (!set_read_limit(client, proxy.options->client_read_limit)) {
        ::close(client);
        return fail(CoreError::io());
    }
    std::string buffer;
    if (read_request_head(client, buffer) != HeadRead::Complete) {
        ::close(client);
        return fail(CoreError::io());
    }
    ProxyRequest request = parse_proxy_request(buffer);
    switch (request.kind) {
        case ProxyRequest::Kind::Connect:
            serve_connect(proxy, client, resolver, endpoints, request.host, request.port);
            break;
        case ProxyRequest::Kind::PlainHttp:
            if (is_local_host(request.host) && proxy.local_targets_allowed->load()) {
                return forward_plain_http(proxy, client, {request.host, std::move(request.forwarded), request.port});
            }
            send_all(client, kProxyRefused);
            break;
        case ProxyRequest::Kind::Refused:
            send_all(client, kProxyRefused);
            break;
    }
    ::close(client);
    return {};
}

std::vector<TcpTableRow> parse_tcp_table(std::string_view text) {
    std::vector<TcpTableRow> rows;
    std::size_t start = text.find('\n');  // the first line is the column heading
    while (start != std::string_view::npos && start < text.size()) {
        std::size_t end = text.find('\n', start + 1);
        std::string_view line = text.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            while (at < line.size() && line[at] == ' ') ++at;
            std::size_t stop = line.find(' ', at);
            if (stop == std::string_view::npos) stop = line.size();
            if (stop > at) fields.push_back(line.substr(at, stop - at));
            at = stop;
        }
        if (fields.size() < 8) continue;
        auto local = parse_table_address(fields[1]);
        auto remote = parse_table_address(fields[2]);
        if (!local || !remote) continue;
        unsigned long state = std::strtoul(std::string(fields[3]).c_str(), nullptr, 16);
        char* uid_end = nullptr;
        std::string uid_text(fields[7]);
        unsigned long uid = std::strtoul(uid_text.c_str(), &uid_end, 10);
        if (uid_text.empty() || *uid_end != '\0') continue;
        rows.push_back({local->first, local->second, remote->first, remote->second, static_cast<unsigned>(state),
                        static_cast<uid_t>(uid)});
    }
    return rows;
}

namespace {

enum class DiagLookup { Found, NotFound, Unavailable };

/// Asks the kernel (sock_diag) for the one TCP socket whose local end is `peer` and whose
/// remote end is `local`.
DiagLookup peer_uid_by_sock_diag(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& local,
                                 std::uint16_t local_port, uid_t& uid) {
    if (peer.is_v6 != local.is_v6) return DiagLookup::Unavailable;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return DiagLookup::Unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = peer.is_v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer_port);
    message.request.id.idiag_dport = htons(local_port);
    std::memcpy(message.request.id.idiag_src, peer.bytes.data(), peer.is_v6 ? 16 : 4);
    std::memcpy(message.request.id.idiag_dst, local.bytes.data(), local.is_v6 ? 16 : 4);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        return DiagLookup::Unavailable;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagLookup::Unavailable;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return DiagLookup::Unavailable;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) return DiagLookup::NotFound;
        return DiagLookup::Unavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return DiagLookup::Unavailable;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel falls back to a listening socket on the peer's address; only the connected
    // socket itself counts.
    const auto& id = found->id;
    auto address_of = [&](const __be32* words) {
        return found->idiag_family == AF_INET6 ? IpAddress::v6_from(reinterpret_cast<const std::uint8_t*>(words))
                                               : IpAddress::v4_from(reinterpret_cast<const std::uint8_t*>(words));
    };
    // A dual-stack socket reports its IPv4 ends in the mapped IPv6 form.
    auto same = [&](const IpAddress& reported, const IpAddress& wanted) {
        return reported == wanted || reported == as_mapped_v6(wanted);
    };
    bool same_ends = ntohs(id.idiag_sport) == peer_port && ntohs(id.idiag_dport) == local_port &&
                     same(address_of(id.idiag_src), peer) && same(address_of(id.idiag_dst), local);
    if (!same_ends || found->idiag_state == kTcpTimeWait || found->idiag_state == kTcpListen) return DiagLookup::NotFound;
    uid = found->idiag_uid;
    return DiagLookup::Found;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& local,
                                       std::uint16_t local_port) {
    uid_t uid = 0;
    switch (peer_uid_by_sock_diag(peer, peer_port, local, local_port, uid)) {
        case DiagLookup::Found: return uid;
        case DiagLookup::NotFound: return std::nullopt;
        case DiagLookup::Unavailable: break;  // read the kernel's tables instead
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        bool v6_table = std::strcmp(table, "/proc/net/tcp6") == 0;
        IpAddress want_local = v6_table ? as_mapped_v6(peer) : peer;
        IpAddress want_remote = v6_table ? as_mapped_v6(local) : local;
        if (!v6_table && (peer.is_v6 || local.is_v6)) continue;
        for (const auto& row : parse_tcp_table(read_kernel_table(table))) {
            // The peer's own socket: its local end is the peer address, its remote end ours.
            if (row.state == kTcpTimeWait || row.state == kTcpListen) continue;
            if (row.local == want_local && row.local_port == peer_port && row.remote == want_remote &&
                row.remote_port == local_port) {
                return row.uid;
            }
        }
    }
    return std::nullopt;
}

Result<DohProxy> start_doh_proxy(DohResolvers resolvers, FilterSets filters, LocalNetworkRule rule,
                                 ProxyOptions options) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(CoreError::io());
    sockaddr_storage address;
    socklen_t length = make_socket_address(IpAddress::v4(127, 0, 0, 1), 0, address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        ::close(listener);
        return fail(CoreError::io());
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    std::optional<std::pair<IpAddress, std::uint16_t>> bound_address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        bound_address = from_socket_address(bound);
    }
    if (!bound_address) {
        ::close(listener);
        return fail(CoreError::io());
    }

    auto counter = [] { return std::make_shared<std::atomic<std::uint32_t>>(0); };
    DohProxy proxy{
        std::make_shared<DnsCache>(),
        counter(),
        counter(),
        std::make_shared<MissingName>(),
        std::make_shared<RelayRouteSlot>(),
        std::make_shared<const FilterSets>(std::move(filters)),
        counter(),
        counter(),
        counter(),
        std::make_shared<LiveConnections>(),
        counter(),
        rule.local_targets_allowed,
        rule.typed_local_host,
        bound_address->second,
        nullptr,
    };
    auto resolver_limit = options.resolver_limit;
    proxy.options = std::make_shared<const ProxyOptions>(std::move(options));
    auto resolver = std::make_shared<DohClient>(std::string(kUserAgent), resolver_limit, std::move(resolvers.trust_pem));
    auto endpoints = std::make_shared<const std::vector<std::string>>(std::move(resolvers.endpoints));
    auto live_count = std::make_shared<std::atomic<std::size_t>>(0);
    auto started = start_detached(
        [listener, proxy, resolver, endpoints, live_count] { proxy_accept_loop(listener, proxy, resolver, endpoints, live_count); });
    if (!started) {
        ::close(listener);
        return fail(started.error());
    }
    return proxy;
}

}  // namespace orva::core
