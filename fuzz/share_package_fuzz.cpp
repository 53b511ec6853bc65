// Opening hostile share packages never crashes and opens only what sealing made: a package that
// opens seals back, under the same key, to exactly its own bytes.
#include <cstdint>
#include <cstdlib>

#include "fuzz_key.hpp"
#include "share/share_package.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Key32 key = orva::fuzz::fuzz_key();
    const ByteView input(data, size);
    for (std::uint64_t limit : {kLinkShareLimit, kProtectedShareLimit}) {
        auto opened = open_share_package(key, input, limit);
        if (!opened) {
            if (opened.error() != ShareError::Damaged) std::abort();
            continue;
        }
        if (opened->content.size() != opened->meta.size || opened->meta.size > limit) std::abort();
        // Sealing is deterministic (the nonces are the segment numbers), so a package that opened
        // can only be the one sealing writes.
        auto again = seal_share_package(key, opened->meta, opened->content, limit);
        if (!again || *again != Bytes(input.begin(), input.end())) std::abort();
    }
    return 0;
}
