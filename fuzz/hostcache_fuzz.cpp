// The host cache: the copy's header, the whole copy under a fixed cache key (without a
// passphrase, so no Argon2id run), the payload behind the seal, and the key record.
#include "fuzz_key.hpp"
#include "wallet/hostcache.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto key = orva::fuzz::fuzz_key();
    (void)peek_host_cache(bytes);
    (void)unseal_host_cache(bytes, key, std::nullopt, 1'800'000'000);
    (void)decode_host_cache_payload(bytes, size % 2 == 0);
    (void)read_host_cache_key_record("00112233445566778899aabbccddeeff", bytes);
    return 0;
}
