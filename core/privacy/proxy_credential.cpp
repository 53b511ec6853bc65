/*
 * Makes the password and header value that the page view presents, and finds and checks that value
 * on a request. The check compares the whole field value with the expected one, so nothing has to
 * be decoded from base64.
 */
#include "privacy/proxy_credential.hpp"

#include <string>

#include <sodium.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace orva::core {

SecretString new_proxy_password() {
    SecretArray<16> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    std::string hex = hex_lower(bytes.view());
    SecretString password(hex);
    // Overwritten because freeing the string would leave the password readable in memory.
    wipe(hex);
    return password;
}

SecretString proxy_authorization_for(std::string_view user, const SecretString& password) {
    SecretBytes pair(user.begin(), user.end());
    pair.push_back(':');
    pair.insert(pair.end(), password.bytes().begin(), password.bytes().end());
    std::string encoded = "Basic " + base64_encode(ByteView(pair.data(), pair.size()));
    SecretString value(encoded);
    wipe(encoded);
    return value;
}

std::optional<std::string_view> proxy_authorization_in(std::string_view head) {
    std::size_t at = head.find("\r\n");
    // Starts at the first line break, so the request line is not taken for a field. The returned
    // view points into head and lives no longer than it.
    while (at != std::string_view::npos) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
        // The empty line ends the head; what follows is not a field.
        if (line.empty()) return std::nullopt;
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equals_ascii_lower(line.substr(0, colon), "proxy-authorization"))
            return trim_white_space(line.substr(colon + 1));
        at = end;
    }
    return std::nullopt;
}

bool proxy_client_admitted(const SecretString& expected, std::string_view presented) {
    if (expected.empty()) return true;
    // sodium_memcmp reads the same number of bytes from both sides.
    if (presented.size() != expected.size()) return false;
    return sodium_memcmp(presented.data(), expected.view().data(), presented.size()) == 0;
}

}  // namespace orva::core
