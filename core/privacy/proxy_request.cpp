/*
 * Turns a buffered request head into a ProxyRequest: a tunnel target for CONNECT, or a plain http
 * request rewritten for the host it names. parse_proxy_request tries the CONNECT form first and
 * hands everything else to parse_plain_http; both pass the host through normalize_connect_host and
 * check the port. A default-constructed ProxyRequest stands for a refusal, and an incomplete head
 * gives the same result, so the head should be read to its blank line first.
 */
#include "privacy/proxy_request.hpp"

#include <algorithm>
#include <vector>

#include "base/ip_address.hpp"
#include "base/ports.hpp"
#include "base/text.hpp"
#include "privacy/dns.hpp"

namespace orva::core {
namespace {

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
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[::1]:443" splits into "[::1]" and "443". A CONNECT target without a port is refused.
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
    // Lines end at LF with an optional CR, and the loop stores at least one line even for an empty
    // head, so lines[0] exists.
    for (std::size_t start = 0;;) {
        std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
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
    bool capitals = !method.empty() &&
                    std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // A malformed CONNECT that parse_connect turned down arrives here and must not be forwarded as
    // a plain request.
    if (!capitals || method == "CONNECT" || !is_http1_version(version)) return refused;
    if (target.size() < 7 || !target.starts_with("http://")) return refused;

    std::string_view rest = target.substr(7);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    std::string_view host_text = authority;
    std::uint16_t port = 80;
    std::size_t colon = authority.rfind(':');
    // A "]" after the last colon means the colon belongs to a bracketed IPv6 address: "[::1]" has
    // no port and keeps 80, while "[::1]:8080" gives 8080.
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
    // Replaces the client's dropped connection headers and asks the host to close after its reply,
    // so the end of the connection marks the end of the reply.
    out.append("Connection: close\r\n\r\n");
    // These are just the body bytes that came in together with the head; later ones are not part
    // of this text.
    out.append(body);
    return ProxyRequest{ProxyRequest::Kind::PlainHttp, std::move(*host), port, std::move(out)};
}

}  // namespace

// Headers meant for the hop between client and proxy, among them the proxy's credentials.
// Transfer-Encoding is not listed, because the body is passed on unchanged and still needs it.
bool is_hop_by_hop_header(std::string_view name) {
    return equals_ascii_lower(name, "connection") || equals_ascii_lower(name, "proxy-connection") ||
           equals_ascii_lower(name, "keep-alive") || equals_ascii_lower(name, "proxy-authorization");
}

// Brackets are accepted around an IPv6 address alone and are removed. An IPv4 address keeps its
// text, and a DNS name is lower-cased, so Example.COM and example.com give the same host.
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
    // The head is passed without its closing blank line, and the body starts after those four
    // bytes.
    return parse_plain_http(buffer.substr(0, end), buffer.substr(end + 4));
}

}  // namespace orva::core
