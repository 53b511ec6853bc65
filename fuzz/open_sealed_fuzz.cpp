// Opening hostile boxes never crashes and never succeeds; sealing any bytes opens back to them.
#include <cstdint>
#include <cstdlib>

#include "crypto/keys.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Key32 key(ByteView(reinterpret_cast<const std::uint8_t*>("fixed key for the fuzz target..."), 32));
    ByteView input(data, size);
    ByteView ad = input.first(size < 8 ? size : 8);

    auto opened = open_sealed(key, input, ad);
    if (opened) std::abort();  // a forgery of a 16-byte tag
    if (opened.error() != (size < kSealOverhead ? CoreError::format() : CoreError::crypto())) std::abort();

    auto box = seal(key, input, ad);
    if (!box) std::abort();
    auto back = open_sealed(key, *box, ad);
    if (!back || to_plain(*back) != Bytes(input.begin(), input.end())) std::abort();
    return 0;
}
