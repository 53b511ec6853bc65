/*
 * Reads a request head strictly and builds the heads of the answers, without touching a socket.
 * The caller passes everything received so far to `parse_request_head`, which answers `Incomplete`
 * until the blank line arrives. It then checks the bytes, the request line and the header lines
 * before it looks at the method, so `NotGet` and `Get` stand for heads that passed all the other
 * checks. Both format functions go through `head_of`, so their answers carry the same security
 * headers.
 */
#include "share/nearby_request.hpp"

#include <vector>

#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::size_t kMaxHead = 4'096;
constexpr std::size_t kMaxHeaderLines = 32;

bool is_head_byte(char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); }

// An empty head gives one empty line, so the caller may read `lines[0]` without a test. The views
// point into `head`.
std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) {
            lines.push_back(head.substr(at));
            return lines;
        }
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
}

bool is_target(std::string_view target) {
    // With "%" refused, a target can be compared byte for byte later, with no decoding.
    return !target.empty() && target.size() <= 200 && target.front() == '/' &&
           target.find_first_of("#%?\\") == std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string head_of(std::string_view status, std::string_view content_type, std::size_t length) {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Referrer-Policy: no-referrer\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "Cross-Origin-Resource-Policy: same-origin\r\n";
    head +=
        "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src "
        "'unsafe-inline'; img-src 'self' blob:; media-src blob:; connect-src 'self'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'\r\n";
    // The server answers one request per connection, and this tells the client so.
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

RequestHead parse_request_head(std::string_view received) {
    const RequestHead bad{RequestHead::Kind::Bad, {}};
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        for (char c : received)
            if (!is_head_byte(c)) return bad;
        // At 4,096 bytes without the blank line, the finished head could only be longer than the
        // limit.
        if (received.size() >= kMaxHead) return bad;
        return {RequestHead::Kind::Incomplete, {}};
    }
    const std::string_view head = received.substr(0, end);
    if (head.size() > kMaxHead - 4) return bad;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (!is_head_byte(c)) return bad;
        // CR and LF pass the byte check, so their pairing is tested here. For "\r\r\n\r\n" the
        // head is a single "\r", which is refused.
        if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return bad;
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return bad;
    }

    const auto lines = split_lines(head);
    const std::string_view request = lines[0];
    const auto first = request.find(' ');
    // Without a first space this is `npos` too, so one test below covers both. "GET /a HTTP/1.1"
    // has spaces at 3 and 6, which gives the target "/a".
    const auto second = first == std::string_view::npos ? first : request.find(' ', first + 1);
    if (second == std::string_view::npos || request.find(' ', second + 1) != std::string_view::npos) return bad;
    const auto method = request.substr(0, first);
    const auto target = request.substr(first + 1, second - first - 1);
    const auto version = request.substr(second + 1);
    if (method.size() > 16 || !is_http_token(method)) return bad;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
    if (!is_target(target)) return bad;

    if (lines.size() - 1 > kMaxHeaderLines) return bad;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) return bad;
        const auto name = lines[i].substr(0, colon);
        // This also refuses an empty name, a blank before the colon and a folded line that begins
        // with a blank.
        if (!is_http_token(name)) return bad;
        if (equals_ascii_lower(name, "expect") || equals_ascii_lower(name, "upgrade") ||
            equals_ascii_lower(name, "transfer-encoding")) {
            return bad;
        }
        // A length of 0 announces no body and may pass, but "00" or an empty value may not.
        if (equals_ascii_lower(name, "content-length") && trim_blanks(lines[i].substr(colon + 1)) != "0") return bad;
    }
    // Tested last, so a malformed POST is `Bad`, not `NotGet`. The comparison minds case: "get" is
    // `NotGet`.
    if (method != "GET") return {RequestHead::Kind::NotGet, {}};
    return {RequestHead::Kind::Get, std::string(target)};
}

std::string format_ok_head(std::string_view content_type, std::size_t length) {
    return head_of("200 OK", content_type, length);
}

std::string format_plain_head(std::string_view status) { return head_of(status, "text/plain; charset=utf-8", 0); }

}  // namespace orva::core
