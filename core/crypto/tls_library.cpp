#include "crypto/tls_library.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace orva::core {

void start_tls_library() {
    // Only the first initialisation in the process decides whether the exit handler is set.
    static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)started;
}

}  // namespace orva::core
