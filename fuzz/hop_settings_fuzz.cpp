// Reads arbitrary bytes as the relay settings record: what decodes must encode to the very same
// bytes (the record has one form), and its JSON view must never hold a token.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "privacy/relay_hops.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto settings = decode_hop_settings(bytes);
    if (!settings) return 0;
    auto encoded = encode_hop_settings(*settings);
    if (!encoded || ByteView(*encoded).size() != size || !std::equal(encoded->begin(), encoded->end(), data))
        std::abort();
    std::string json = hop_settings_json(*settings);
    std::string addresses = hop_address_text(settings->first) + " " + hop_address_text(settings->second);
    for (const auto* hop : {&settings->first, &settings->second}) {
        // A token may read like part of an address; only a token the addresses do not hold tells.
        auto token = hop->token.view();
        if (addresses.find(token) == std::string::npos && json.find(token) != std::string::npos) std::abort();
    }
    return 0;
}
