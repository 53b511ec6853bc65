/*
 * Finds out which user owns the far end of a loopback TCP connection and compares that user with
 * the one this process runs as. is_own_loopback_peer takes both ends of the accepted connection
 * and hands them to loopback_peer_uid, which first sends the kernel a netlink query. A found or
 * not-found answer there is final; when the query gives no usable answer, the text tables under
 * /proc are read instead. Both ways look for the client's own socket, so the ends are swapped from
 * our point of view: its local end is `peer`, its remote end `local`.
 */
#include "privacy/proxy_peer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/file_ops.hpp"

namespace orva::core {
namespace {

// The kernel's TCP state numbers, the same in the netlink reply and in the tables. A connection in
// TIME_WAIT has already been closed by its program and a listener is not a connection, so neither
// can vouch for a client.
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;

/// Fields of one /proc/net/tcp address "HEX:PORT".
std::optional<std::pair<IpAddress, std::uint16_t>> parse_table_address(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    std::string_view port_hex = text.substr(colon + 1);
    // Eight digits are an IPv4 address, 32 an IPv6 one. The fixed lengths also mean that word()
    // gets at most eight digits, which fit its 32 bits.
    if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
    auto word = [](std::string_view digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (char c : digits) {
            int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : -1;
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
        // Copying the number as it lies in memory undoes the kernel's printing: on a little-endian
        // machine 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(address.bytes.data() + i * 4, &*value, 4);
    }
    // The port, unlike the address, is printed as its plain value: 1F90 is 8080.
    auto port = word(port_hex);
    if (!port) return std::nullopt;
    return std::pair{address, static_cast<std::uint16_t>(*port)};
}

// Widens an IPv4 address to ::ffff:a.b.c.d, the form in which IPv6 sockets show an IPv4 end; an
// IPv6 address passes through unchanged.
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

// NotFound is an answer from the kernel and ends the search; Unavailable means there was no usable
// answer and sends the caller to the tables.
enum class DiagLookup { Found, NotFound, Unavailable };

/// Asks the kernel (sock_diag) for the one TCP socket whose local end is `peer` and whose
/// remote end is `local`.
DiagLookup peer_uid_by_sock_diag(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& local,
                                 std::uint16_t local_port, uid_t& uid) {
    // One request carries one address family, so a mixed pair is left to the tables, where both
    // ends can be compared in mapped form.
    if (peer.is_v6 != local.is_v6) return DiagLookup::Unavailable;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return DiagLookup::Unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up one exact socket and sends one reply, which is why a
    // single recv is enough.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = peer.is_v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Source is the client's side, since its socket is the one wanted; netlink takes ports and
    // addresses in network order.
    message.request.id.idiag_sport = htons(peer_port);
    message.request.id.idiag_dport = htons(local_port);
    std::memcpy(message.request.id.idiag_src, peer.bytes.data(), peer.is_v6 ? 16 : 4);
    std::memcpy(message.request.id.idiag_dst, local.bytes.data(), local.is_v6 ? 16 : 4);
    // The no-cookie value lets the socket be found by its addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Waits at most one second for the reply; a time-out makes recv return -1, which the length
    // check below turns into Unavailable.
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
    // The cast keeps the comparison signed; against a plain sizeof, -1 would turn into a huge
    // number and pass.
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagLookup::Unavailable;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return DiagLookup::Unavailable;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // ENOENT is the kernel saying that no such socket exists. Other errors say nothing about
        // the socket, so they lead to the tables.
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
    if (!same_ends || found->idiag_state == kTcpTimeWait || found->idiag_state == kTcpListen)
        return DiagLookup::NotFound;
    uid = found->idiag_uid;
    return DiagLookup::Found;
}

}  // namespace

std::vector<TcpTableRow> parse_tcp_table(std::string_view text) {
    std::vector<TcpTableRow> rows;
    std::size_t start = text.find('\n');  // the first line is the column heading
    // `start` stands on the newline before the line being read. The empty piece after a final
    // newline has too few fields and is skipped.
    while (start != std::string_view::npos && start < text.size()) {
        std::size_t end = text.find('\n', start + 1);
        std::string_view line = text.substr(start + 1,
                                            end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        std::vector<std::string_view> fields;
        // Columns are padded with runs of spaces, so empty pieces are dropped to keep the field
        // numbers stable.
        for (std::size_t at = 0; at < line.size();) {
            while (at < line.size() && line[at] == ' ') ++at;
            std::size_t stop = line.find(' ', at);
            if (stop == std::string_view::npos) stop = line.size();
            if (stop > at) fields.push_back(line.substr(at, stop - at));
            at = stop;
        }
        // Counting from 0, field 1 is the local end, 2 the remote end, 3 the state in hex and 7
        // the uid in decimal.
        if (fields.size() < 8) continue;
        auto local = parse_table_address(fields[1]);
        auto remote = parse_table_address(fields[2]);
        if (!local || !remote) continue;
        unsigned long state = std::strtoul(std::string(fields[3]).c_str(), nullptr, 16);
        char* uid_end = nullptr;
        std::string uid_text(fields[7]);
        unsigned long uid = std::strtoul(uid_text.c_str(), &uid_end, 10);
        // A uid followed by other characters drops the row, so a half-read number cannot pass as
        // an owner.
        if (uid_text.empty() || *uid_end != '\0') continue;
        rows.push_back({local->first, local->second, remote->first, remote->second, static_cast<unsigned>(state),
                        static_cast<uid_t>(uid)});
    }
    return rows;
}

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
        // The IPv4 table has no IPv6 ends. The tcp6 table is searched for IPv4 pairs as well,
        // because a client may reach an IPv4 address through an IPv6 socket.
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

bool is_own_loopback_peer(int client, const sockaddr_storage& peer) {
    auto peer_address = from_socket_address(peer);
    if (!peer_address || !is_loopback_peer(peer_address->first)) return false;
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    std::optional<std::pair<IpAddress, std::uint16_t>> local_address;
    // Our end of this very connection is needed too: the peer's address and port alone may be
    // shared by several connections to different destinations.
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
        local_address = from_socket_address(local);
    }
    if (!local_address) return false;
    auto owner = loopback_peer_uid(peer_address->first, peer_address->second, local_address->first,
                                   local_address->second);
    // An unknown owner is refused like a foreign one. The match is exact, so a root-owned client
    // is also refused when this process runs as an ordinary user.
    return owner && *owner == ::geteuid();
}

}  // namespace orva::core
