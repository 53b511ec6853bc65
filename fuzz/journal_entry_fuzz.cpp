// Parses arbitrary bytes as ORJE1 records; a parsed entry must encode back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "link/journal.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entry = parse_journal_entry(ByteView(data, size));
    if (!entry) return 0;
    auto encoded = encode_journal_entry(*entry);
    if (!encoded || encoded->size() != size || std::memcmp(encoded->data(), data, size) != 0) std::abort();
    return 0;
}
