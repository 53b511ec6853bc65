// The nearby server's side of HTTP/1.1: the strict reading of a request head and the heads of its
// answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orva::core {

/// What `parse_request_head` makes of the bytes received so far.
struct RequestHead {
    enum class Kind : std::uint8_t { Incomplete, Bad, NotGet, Get } kind;
    /// The target of a GET.
    std::string target;
};

/// Reads an HTTP/1.x request head strictly: printable ASCII with CR LF line ends, at most 4,096
/// bytes with its end, a request line of method, target and version, at most 32 header lines,
/// and no body or upgrade.
RequestHead parse_request_head(std::string_view received);

/// True for 1 or more HTTP token characters.
bool is_http_token(std::string_view text);

/// The head of a "200 OK" answer.
std::string format_ok_head(std::string_view content_type, std::size_t length);

/// The head of an answer without a body ("400 Bad Request", "404 Not Found", ...).
std::string format_plain_head(std::string_view status);

}  // namespace orva::core
