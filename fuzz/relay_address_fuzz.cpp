// Parses arbitrary texts as relay addresses and hex ids; what parses must keep to the grammar.
#include <cstdlib>
#include <string_view>

#include "base/relay_address.hpp"
#include "base/text.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto address = parse_relay_address(text);
    if (address) {
        if (size > kMaxRelayAddressBytes || address->host.empty() || address->port == 0) std::abort();
        if (text.find(address->host) == std::string_view::npos) std::abort();
    }
    if (is_relay_address(text) != address.has_value()) std::abort();
    auto id = parse_hex_id(text);
    if (id && hex_lower(*id) != text) std::abort();
    return 0;
}
