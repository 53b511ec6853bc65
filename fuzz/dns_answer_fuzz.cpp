// Parses arbitrary bytes as DNS answers to A and AAAA queries, and reads names anywhere in
// them; what parses must keep to the limits.
#include <cstdlib>

#include "privacy/dns.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView message(data, size);
    for (std::uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
        auto answer = parse_dns_answer(message, "example.com", type);
        if (!answer) continue;
        if (answer->cache_time < 60 || answer->cache_time > 3600) std::abort();
        for (const auto& address : answer->addresses) {
            if (address.is_v6 != (type == kDnsTypeAaaa)) std::abort();
        }
    }
    for (std::size_t at = 0; at < size && at < 64; ++at) {
        auto name = read_dns_name(message, at);
        if (!name) continue;
        if (name->first.size() > 253 || name->second > size || name->second <= at) std::abort();
    }
    return 0;
}
