#include "share/png_cleaner.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

constexpr std::uint32_t kLargestChunkData = 0x7FFF'FFFF;
constexpr std::size_t kChunkFrame = 12;  // length, type and CRC

/// The ancillary chunks that stay: the ones that change how the picture is drawn, and animation.
constexpr std::array<std::string_view, 13> kKeptChunks = {
    "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "cICP", "bKGD", "pHYs", "sBIT", "acTL", "fcTL", "fdAT",
};

bool keep_chunk(std::string_view type) {
    if (type[0] >= 'A' && type[0] <= 'Z') return true;
    for (auto kept : kKeptChunks) {
        if (type == kept) return true;
    }
    return false;
}

/// The whole chunk at `at` (frame and data); `Format` when its header or body runs past the file.
Result<ByteView> chunk_at(ByteView png, std::size_t at) {
    if (png.size() - at < 8) return fail(CoreError::format());
    std::uint32_t length = get_u32(png.data() + at);
    if (length > kLargestChunkData || png.size() - at < kChunkFrame + length) return fail(CoreError::format());
    return png.subspan(at, kChunkFrame + length);
}

std::string_view chunk_type(ByteView chunk) { return as_text(chunk.subspan(4, 4)); }

}  // namespace

Result<SecretBytes> clean_png(ByteView png) {
    if (png.size() < 16 || std::memcmp(png.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
        return fail(CoreError::format());
    }
    SecretBytes out;
    put_text(out, kPngSignature);
    std::size_t at = kPngSignature.size();
    auto header = ORVA_TRY(chunk_at(png, at));
    if (chunk_type(header) != "IHDR") return fail(CoreError::format());
    put_bytes(out, header);
    at += header.size();
    for (;;) {
        auto chunk = ORVA_TRY(chunk_at(png, at));
        at += chunk.size();
        auto type = chunk_type(chunk);
        if (keep_chunk(type)) put_bytes(out, chunk);
        if (type == "IEND") return out;
    }
}

}  // namespace orva::core
