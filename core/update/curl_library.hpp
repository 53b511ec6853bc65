// libcurl, started once for the whole process: the update feed and the DNS-over-HTTPS client
// both fetch through it.
#pragma once

namespace orva::core {

/// Starts OpenSSL (without its exit clean-up) and then libcurl, once; safe from any thread.
void start_curl_library();

}  // namespace orva::core
