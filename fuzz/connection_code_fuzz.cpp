// Parses arbitrary texts as connection codes; a parsed code must encode and parse back to itself.
#include <cstdlib>
#include <string_view>

#include "link/codes.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto code = parse_connection_code(text);
    if (!code) return 0;
    auto again = encode_connection_code(*code);
    if (!again) std::abort();
    auto reparsed = parse_connection_code(*again);
    if (!reparsed || !(*reparsed == *code)) std::abort();
    bool started = false;
    (void)accept_connection_code(text, code->server, 0, [&](RelayJoin) { started = true; });
    if (code->expiry > 0 && !started) std::abort();
    return 0;
}
