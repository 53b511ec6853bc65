// The page view's credential for the proxy: a password drawn for each run, which the page view's
// engine presents (Basic, after the proxy's 407) and which the proxy asks of every CONNECT that
// would go through the owner's relay hops, so that no other program of the owner's rides on them.
#pragma once

#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace orva::core {

/// The user name the page view presents.
inline constexpr std::string_view kProxyUser = "orva";

/// The proxy's answer to a client without the credential.
inline constexpr std::string_view kProxyAuthenticationRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Orva\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

/// 32 lower-case hex digits from 16 fresh random bytes (safe inside an address's user part).
SecretString new_proxy_password();

/// The Proxy-Authorization value for the user and password: "Basic " and base64 of "user:password".
SecretString proxy_authorization_for(std::string_view user, const SecretString& password);

/// The value of the head's Proxy-Authorization field (its name in any case), trimmed; none
/// without one.
std::optional<std::string_view> proxy_authorization_in(std::string_view head);

/// Whether a client that presented `presented` (empty: nothing) may go on: always when nothing is
/// expected, else only with exactly the expected value (compared in constant time).
bool proxy_client_admitted(const SecretString& expected, std::string_view presented);

}  // namespace orva::core
