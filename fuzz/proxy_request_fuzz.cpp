// Reads arbitrary bytes as a proxy request head; a request it accepts must name a host the
// proxy may use and, for plain http, be forwarded as one well-formed head.
#include <cstdlib>
#include <string_view>

#include "base/ip_address.hpp"
#include "privacy/dns.hpp"
#include "privacy/proxy_request.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    buffer += "\r\n\r\n";
    ProxyRequest request = parse_proxy_request(buffer);
    if (request.kind == ProxyRequest::Kind::Refused) return 0;
    if (request.port == 0) std::abort();
    if (!parse_ip_address(request.host) && !is_dns_name(request.host)) std::abort();
    if (normalize_connect_host(request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host) !=
        request.host) {
        std::abort();
    }
    if (request.kind == ProxyRequest::Kind::PlainHttp) {
        std::string_view forwarded = request.forwarded;
        std::size_t end = forwarded.find("Connection: close\r\n\r\n");
        if (end == std::string_view::npos || forwarded.find('\r') == 0) std::abort();
    }
    return 0;
}
