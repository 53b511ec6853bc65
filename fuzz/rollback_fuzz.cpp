// The rollback record under a fixed key.
#include "fuzz_key.hpp"
#include "wallet/rollback.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)decode_rollback_record(ByteView(data, size), orva::fuzz::fuzz_key());
    return 0;
}
