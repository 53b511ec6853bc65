// The index plaintext decoder, and the sealed index file under a fixed key. A decoded index
// must encode to bytes that decode to the same index (entries may arrive in any id order).
#include <cstdlib>

#include "fuzz_key.hpp"
#include "wallet/vault_index.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    if (auto decoded = decode_index_plaintext(bytes)) {
        auto again = encode_index_plaintext(decoded->save_counter, decoded->entries);
        if (again.size() != size) std::abort();
        auto redecoded = decode_index_plaintext(again);
        if (!redecoded || redecoded->save_counter != decoded->save_counter || redecoded->entries != decoded->entries)
            std::abort();
    }
    (void)open_index(orva::fuzz::fuzz_key(), bytes);
    return 0;
}
