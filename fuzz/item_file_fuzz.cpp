// An item file's header, wrapped key and chunks under a fixed key, with the id, generation and
// size the index would give taken from the file's own header.
#include "fuzz_key.hpp"
#include "wallet/item_file.hpp"
#include "base/bytes.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kItemHeaderSize) return 0;
    std::uint32_t id = get_u32(data + 5);
    std::uint64_t generation = get_u64(data + 9);
    std::uint64_t item_size = get_u64(data + 21);
    auto key = orva::fuzz::fuzz_key();
    MemoryItemSource source(ByteView(data, size));
    (void)read_item_whole(key, id, source, item_size, generation);
    (void)read_item_range(item_size / 2, 3, key, id, source, item_size, generation);
    if (auto file = open_item_file(key, source, id, generation, item_size)) {
        for (std::uint64_t i = 0; i < item_chunk_count(item_size) + 1; ++i) (void)decrypt_item_chunk(*file, source, i);
    }
    return 0;
}
