#include "update/curl_library.hpp"

#include <mutex>

#include <curl/curl.h>

#include "crypto/tls_library.hpp"

namespace orva::core {

void start_curl_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        start_tls_library();  // first, so that OpenSSL is not given an exit handler by curl
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

}  // namespace orva::core
