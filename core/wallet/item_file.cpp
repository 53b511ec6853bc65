/*
 * Seals an item's content into one file and opens it again, whole or by range. Sealing draws a
 * random item key, wraps it under a key derived from the Wallet key and seals the chunks with it.
 * Reading goes the other way: check_item_head compares the head with what the caller expects and
 * unwraps the item key into an ItemFile, which decrypt_item_chunk then needs for each chunk. The
 * header goes into the wrapping and into every chunk as associated data, so writer and readers
 * must build it byte for byte alike.
 */
#include "wallet/item_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.hpp"
#include "base/threads.hpp"
#include "crypto/keys.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kMagic = "ORIT2";
constexpr std::string_view kWrapLabel = "orva/dek-wrap/v1";
// Distance between the starts of two neighbouring chunks in the file: 1,048,576 + 40 = 1,048,616
// bytes. Only the last chunk may be shorter, so a chunk's place follows from its index alone.
constexpr std::uint64_t kStoredChunkSize = kItemChunkSize + kSealOverhead;

using Header = std::array<std::uint8_t, kItemHeaderSize>;

// The fields add up to 5 + 4 + 8 + 4 + 8 = 29 bytes, exactly kItemHeaderSize. The copy at the end
// relies on that: a field added without raising the constant would be cut off, and one removed
// would make the copy read past the buffer.
Header item_header(std::uint32_t id, std::uint64_t generation, std::uint64_t size) {
    Bytes bytes;
    put_text(bytes, kMagic);
    put_u32(bytes, id);
    put_u64(bytes, generation);
    put_u32(bytes, static_cast<std::uint32_t>(kItemChunkSize));
    put_u64(bytes, size);
    Header header{};
    std::memcpy(header.data(), bytes.data(), header.size());
    return header;
}

// Ties a chunk to its file's header, its position and whether it is the last: 29 + 4 + 1 = 34
// bytes. A chunk moved to another index or taken from another item does not open, nor does an
// earlier chunk presented as the end.
std::array<std::uint8_t, kItemHeaderSize + 5> chunk_aad(const Header& header, std::uint64_t index, bool last) {
    Bytes bytes;
    put_bytes(bytes, header);
    put_u32(bytes, static_cast<std::uint32_t>(index));
    put_u8(bytes, last ? 1 : 0);
    std::array<std::uint8_t, kItemHeaderSize + 5> aad{};
    std::memcpy(aad.data(), bytes.data(), aad.size());
    return aad;
}

/// Plaintext length of chunk `index` of an item of `size` bytes (0 past the end).
std::uint64_t chunk_plain_length(std::uint64_t size, std::uint64_t index) {
    std::uint64_t start = index * kItemChunkSize;
    // For 2,500,000 bytes, chunk 2 starts at 2,097,152 and holds 402,848; chunk 3 would start at
    // 3,145,728 and gets 0. Testing start first keeps the subtraction from wrapping.
    return start >= size ? 0 : std::min(size - start, kItemChunkSize);
}

Key32 wrap_key(const WalletKey& key) { return hkdf_sha256_32(key.view(), std::nullopt, as_bytes(kWrapLabel)); }

}  // namespace

std::uint64_t item_chunk_count(std::uint64_t size) {
    // Rounds up: (2,500,000 + 1,048,575) / 1,048,576 = 3. An empty item still has one chunk, empty
    // but sealed, so reading it is authenticated too.
    return size == 0 ? 1 : (size + kItemChunkSize - 1) / kItemChunkSize;
}

std::uint64_t item_file_length(std::uint64_t size) {
    // 2,500,000 bytes give 103 + 2,500,000 + 3 * 40 = 2,500,223; an empty item gives 143.
    return kFirstChunkOffset + size + kSealOverhead * item_chunk_count(size);
}

std::string item_file_name(std::uint32_t id, std::uint64_t generation) {
    // The name takes 8 + 1 + 16 + 4 = 29 characters and a terminator, so it fits without being
    // cut.
    char name[32];
    std::snprintf(name, sizeof name, "%08x-%016llx.ori", id, static_cast<unsigned long long>(generation));
    return name;
}

Status MemoryItemSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Written as a subtraction because offset + out.size() could wrap; the first test guarantees
    // that the subtraction itself does not.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return fail(CoreError::format());
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

Key32 item_wrap_key(const WalletKey& key) { return wrap_key(key); }

Result<Bytes> seal_item_file(const WalletKey& key, std::uint32_t id, std::uint64_t generation, ByteView data) {
    Key32 item_key = random_key32();
    Header header = item_header(id, generation, data.size());
    Key32 wrapping = wrap_key(key);
    auto sealed = seal(wrapping, item_key.view(), header);
    // Wiped before the result is looked at, so a failed seal leaves no wrapping key behind either.
    wrapping.wipe();
    auto wrapped = ORVA_TRY(std::move(sealed));

    // The file at its final length, every chunk sealed straight into its place.
    Bytes head;
    put_bytes(head, header);
    put_bytes16(head, wrapped);  // kWrappedItemKeySize bytes: the chunks start at kFirstChunkOffset
    Bytes file(item_file_length(data.size()));
    std::memcpy(file.data(), head.data(), head.size());

    std::uint64_t chunks = item_chunk_count(data.size());
    // Runs on several threads without a lock: each chunk index owns its own stretch of the file
    // buffer, and everything else captured is only read.
    auto seal_chunks = [&](std::size_t begin, std::size_t end) -> Status {
        for (std::uint64_t i = begin; i < end; ++i) {
            auto length = chunk_plain_length(data.size(), i);
            auto part = data.subspan(i * kItemChunkSize, length);
            auto aad = chunk_aad(header, i, i + 1 == chunks);
            // In a 2,500,000-byte item, chunk 2 goes to 103 + 2 * 1,048,616 = 2,097,335 and takes
            // 402,848 + 40 bytes, ending exactly at the file length of 2,500,223.
            auto place = std::span(file).subspan(kFirstChunkOffset + i * kStoredChunkSize, length + kSealOverhead);
            ORVA_TRY(seal_into(item_key, part, aad, place));
        }
        return {};
    };
    // A large item is sealed by a few threads at once, each over its own run of chunks.
    constexpr std::size_t kChunksPerThread = 4;
    constexpr std::size_t kMaxThreads = 4;
    ORVA_TRY(run_in_parts(static_cast<std::size_t>(chunks), kChunksPerThread, kMaxThreads, seal_chunks));
    return file;
}

Result<ItemFile> check_item_head(const Key32& wrapping, ByteView head, std::uint64_t length, std::uint32_t id,
                                 std::uint64_t generation, std::uint64_t size) {
    // No index entry holds more; a larger size would overflow the length check below.
    if (size > kMaxItemSize) return fail(CoreError::format());
    ItemFile file;
    file.size = size;
    if (head.size() < kItemHeaderSize) return fail(CoreError::format());
    std::memcpy(file.header.data(), head.data(), kItemHeaderSize);
    // Rebuilding the expected header and comparing it whole checks magic, id, generation, chunk
    // size and item size in one step, so an older generation of the same item is refused as well.
    if (file.header != item_header(id, generation, size))
        return fail(CoreError::rejected("item file does not match the index"));
    // The size test must come first: it makes sure both length bytes are there before get_u16
    // reads them.
    if (head.size() < kItemHeaderSize + 2 || get_u16(head.data() + kItemHeaderSize) != kWrappedItemKeySize)
        return fail(CoreError::format());
    if (head.size() < kFirstChunkOffset) return fail(CoreError::format());
    auto plain = ORVA_TRY(open_sealed(wrapping, head.subspan(kItemHeaderSize + 2, kWrappedItemKeySize), file.header));
    if (plain.size() != 32) return fail(CoreError::format());
    file.item_key = Key32(ByteView(plain));
    // The length must match exactly, so a file cut short or with bytes added is refused here,
    // before a chunk is opened.
    if (length != item_file_length(size)) return fail(CoreError::rejected("item file has the wrong length"));
    return file;
}

Result<ItemFile> open_item_file(const WalletKey& key, ItemSource& source, std::uint32_t id, std::uint64_t generation,
                                std::uint64_t size) {
    // Repeats the limit that check_item_head applies, so that an impossible size is refused before
    // the source is touched.
    if (size > kMaxItemSize) return fail(CoreError::format());
    // The whole head in one read; a file shorter than a head gives what it has to the checks.
    auto length = ORVA_TRY(source.length());
    std::array<std::uint8_t, kFirstChunkOffset> head{};
    auto present = std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(length, head.size())));
    ORVA_TRY(source.read_at(0, present));
    Key32 wrapping = wrap_key(key);
    return check_item_head(wrapping, present, length, id, generation, size);
}

Result<SecretBytes> decrypt_item_chunk(const ItemFile& file, ItemSource& source, std::uint64_t index) {
    // For an index past the end this value means nothing; it is not used until the check below has
    // passed.
    std::uint64_t stored = chunk_plain_length(file.size, index) + kSealOverhead;
    // A chunk number past the end would read past the file; refuse it before allocating.
    if (index >= item_chunk_count(file.size)) return fail(CoreError::format());
    Bytes box(stored, 0);
    ORVA_TRY(source.read_at(file.first_chunk_offset + index * kStoredChunkSize, box));
    auto aad = chunk_aad(file.header, index, index + 1 == item_chunk_count(file.size));
    return open_sealed(file.item_key, box, aad);
}

Result<SecretBytes> read_item_whole(const WalletKey& key, std::uint32_t id, ItemSource& source, std::uint64_t size,
                                    std::uint64_t generation) {
    auto file = ORVA_TRY(open_item_file(key, source, id, generation, size));
    SecretBytes data;
    // The size is bounded by now, since open_item_file refuses more than 1 GiB; reserving it up
    // front keeps the appends from reallocating.
    data.reserve(size);
    for (std::uint64_t i = 0; i < item_chunk_count(size); ++i) {
        auto chunk = ORVA_TRY(decrypt_item_chunk(file, source, i));
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    return data;
}

Result<SecretBytes> read_item_range(std::uint64_t offset, std::uint64_t length, const WalletKey& key, std::uint32_t id,
                                    ItemSource& source, std::uint64_t size, std::uint64_t generation) {
    // The wrap test stands before the sum, so offset + length cannot overflow when it is compared
    // with size. A length of at least 1 also keeps end - 1 below from underflowing.
    if (length < 1 || length > kMaxRangeLength || offset > UINT64_MAX - length || offset + length > size)
        return fail(CoreError::rejected("range outside the item"));
    auto file = ORVA_TRY(open_item_file(key, source, id, generation, size));
    SecretBytes out;
    out.reserve(length);
    std::uint64_t end = offset + length;
    // Offset 1,048,570 with length 10 gives end 1,048,580 and touches chunks 0 and 1: bytes
    // 1,048,570 to 1,048,576 of the first give 6, bytes 0 to 4 of the second give the other 4.
    // Using end - 1 avoids opening an extra chunk when the range stops on a chunk boundary.
    for (std::uint64_t i = offset / kItemChunkSize; i <= (end - 1) / kItemChunkSize; ++i) {
        auto chunk = ORVA_TRY(decrypt_item_chunk(file, source, i));
        std::uint64_t chunk_start = i * kItemChunkSize;
        std::uint64_t from = offset > chunk_start ? offset - chunk_start : 0;
        std::uint64_t to = std::min<std::uint64_t>(end - chunk_start, chunk.size());
        out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(from),
                   chunk.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

}  // namespace orva::core
