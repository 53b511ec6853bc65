// The older single-file Wallet: its structure, then each entry opened under a fixed key.
#include "fuzz_key.hpp"
#include "wallet/migration.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entries = parse_single_file_wallet(ByteView(data, size));
    if (!entries) return 0;
    auto key = orva::fuzz::fuzz_key();
    for (const auto& entry : *entries) (void)open_single_file_entry(key, entry);
    return 0;
}
