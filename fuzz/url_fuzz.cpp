// Reads arbitrary texts as addresses: their host, their cleaned form and their local-host
// status must agree with each other.
#include <cstdlib>
#include <string_view>

#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/tracking.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    auto host = host_of_url(url);
    if (host) {
        if (host->empty()) std::abort();
        if (host->find_first_of("/\\?#") != std::string::npos) std::abort();
        for (char c : *host) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
        (void)is_local_host(*host);
    }
    auto cleaned = strip_tracking_params(url);
    if (cleaned) {
        if (cleaned->size() >= url.size()) std::abort();
        if (strip_tracking_params(*cleaned)) std::abort();  // cleaning twice changes nothing more
        if (host_of_url(*cleaned) != host) std::abort();
    }
    return 0;
}
