// OpenSSL, set up once for the whole process before either HTTPS client (libcurl's or our own
// TLS pumps) uses it.
#pragma once

namespace orva::core {

/// Starts OpenSSL without its clean-up at exit. The TLS pumps run on detached threads that may
/// still be freeing a connection while the process exits; OpenSSL's exit handler would free the
/// locks they hold under them. Safe to call from any thread, any number of times.
void start_tls_library();

}  // namespace orva::core
