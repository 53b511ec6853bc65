// The viewer's WebAssembly module: opens share packages ("ORSH1") with the key from a nearby link
// or with a protected file's code, inside the receiver's browser. It imports nothing; the page
// script fills buffers it reserves with "alloc", calls "link_id", "open_share" or "open_file",
// and reads the text buffer (a share id or a JSON description) and the data buffer (the file).
// The rules are those of the program's own share package reader and code decoder.
#include "viewer_crypto.hpp"

using namespace orva::viewer;

// The compiler may call these for copies and fills; nothing else provides them here.
extern "C" {
void* memcpy(void* to, const void* from, usize n) {
    copy_bytes(static_cast<u8*>(to), static_cast<const u8*>(from), n);
    return to;
}
// Copies upward when the destination starts lower and downward otherwise, so that overlapping
// bytes are read before they are overwritten.
void* memmove(void* to, const void* from, usize n) {
    u8* t = static_cast<u8*>(to);
    const u8* f = static_cast<const u8*>(from);
    if (t < f) {
        for (usize i = 0; i < n; ++i) t[i] = f[i];
    } else {
        for (usize i = n; i > 0; --i) t[i - 1] = f[i - 1];
    }
    return to;
}
void* memset(void* p, int value, usize n) {
    u8* b = static_cast<u8*>(p);
    for (usize i = 0; i < n; ++i) b[i] = u8(value);
    return p;
}
}

#define VIEWER_EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace {

// ---- Memory: first-fit blocks from the heap's start, each behind a 16-byte header. ----

extern "C" unsigned char __heap_base;

constexpr u32 kPage = 65536;
constexpr u32 kHeader = 16;

// Blocks lie back to back from heap_start() to heap_top, and adding the size to a block's address
// leads to the next one. A wrong size breaks the walks in reserve and release.
struct Block {
    u32 size;  // header included
    u32 free;
};

u32 heap_start() { return (u32(reinterpret_cast<usize>(&__heap_base)) + 15) & ~15u; }
u32 heap_top = 0;

Block* block_at(u32 at) { return reinterpret_cast<Block*>(usize(at)); }

bool reserve_until(u32 end) {
    const u32 have = u32(__builtin_wasm_memory_size(0)) * kPage;
    if (end <= have) return true;
    const u32 pages = (end - have + kPage - 1) / kPage;
    return __builtin_wasm_memory_grow(0, pages) != usize(-1);
}

// Takes the first free block that is large enough, else extends heap_top. Null when the request is
// too large or memory cannot grow. The contents are not cleared.
u8* reserve(u32 n) {
    if (heap_top == 0) heap_top = heap_start();
    // An empty request still gets a block of its own, so that null means failure alone;
    // open_package relies on this for a file of 0 bytes.
    if (n == 0) n = 1;
    if (n > 0x7fff0000u) return nullptr;
    // 20 bytes round up to 32 and need 48 with the header. The limit above keeps the rounding from
    // wrapping.
    const u32 need = ((n + 15) & ~15u) + kHeader;
    for (u32 at = heap_start(); at < heap_top; at += block_at(at)->size) {
        Block* b = block_at(at);
        if (!b->free || b->size < need) continue;
        // Splits only if the rest holds a header and 16 bytes more. With a need of 48, a block of
        // 96 is split in two, while one of 64 stays whole and keeps its size.
        if (b->size - need >= 2 * kHeader) {
            Block* rest = block_at(at + need);
            rest->size = b->size - need;
            rest->free = 1;
            b->size = need;
        }
        b->free = 0;
        return reinterpret_cast<u8*>(usize(at + kHeader));
    }
    // The first test stops the sum from wrapping past 32 bits. heap_top moves only after memory
    // has grown, so a refusal leaves the heap as it was.
    if (heap_top > 0xffffffffu - need || !reserve_until(heap_top + need)) return nullptr;
    Block* b = block_at(heap_top);
    b->size = need;
    b->free = 0;
    heap_top += need;
    return reinterpret_cast<u8*>(usize(b) + kHeader);
}

// Takes only null or a pointer from reserve, since the header is looked up 16 bytes before it. The
// contents stay in place, so secrets must be wiped first.
void release(u8* p) {
    if (p == nullptr) return;
    block_at(u32(usize(p)) - kHeader)->free = 1;
    // Join free neighbours, then give the free end back to the top.
    u32 last_free = 0;
    for (u32 at = heap_start(); at < heap_top;) {
        Block* b = block_at(at);
        if (b->free) {
            while (at + b->size < heap_top && block_at(at + b->size)->free) b->size += block_at(at + b->size)->size;
            last_free = at;
        }
        at += b->size;
        if (at == heap_top && b->free) heap_top = last_free;
    }
}

// ---- The two buffers. ----

u8* text = nullptr;
u32 text_length = 0;
u32 text_capacity = 0;
u8* data = nullptr;
u32 data_length = 0;
u32 data_capacity = 0;

// Wipes the data before release, which would leave it in memory. Pointers obtained earlier from
// text_ptr or data_ptr are stale afterwards.
void clear_buffers() {
    if (data != nullptr) wipe_bytes(data, data_capacity);
    release(data);
    data = nullptr;
    data_length = data_capacity = 0;
    release(text);
    text = nullptr;
    text_length = text_capacity = 0;
}

// Capacity doubles from 256 bytes on, and growing moves the text. No terminating zero is stored,
// so a reader needs text_length.
bool text_append(const char* s, u32 n) {
    if (text_length + n > text_capacity) {
        u32 capacity = text_capacity < 256 ? 256 : text_capacity;
        while (capacity < text_length + n) capacity *= 2;
        u8* grown = reserve(capacity);
        if (grown == nullptr) return false;
        if (text != nullptr) copy_bytes(grown, text, text_length);
        release(text);
        text = grown;
        text_capacity = capacity;
    }
    copy_bytes(text + text_length, reinterpret_cast<const u8*>(s), n);
    text_length += n;
    return true;
}

bool text_append(const char* s) {
    u32 n = 0;
    while (s[n] != 0) ++n;
    return text_append(s, n);
}

// Fills the digits from the right: 507 lands in places 17 to 19 and is appended from place 17.
// Twenty places hold the largest 64-bit value, and the do loop writes "0" for zero.
bool text_append_number(u64 v) {
    char digits[20];
    int n = 0;
    do {
        digits[19 - n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return text_append(digits + 20 - n, u32(n));
}

// ---- UTF-8. ----

struct Char {
    u32 code_point;
    u32 length;
    bool valid;
};

// Needs at < n. Bytes E2 80 A8 give 2, then 0x80, then 0x2028, with length 3. Malformed input
// gives valid = false and length 1.
Char decode_char(const u8* s, u32 n, u32 at) {
    const u8 b = s[at];
    if (b < 0x80) return {b, 1, true};
    u32 length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0 || b > 0xF4 || at + length > n) return {b, 1, false};
    u32 c = b & (0x7F >> length);
    for (u32 i = 1; i < length; ++i) {
        if ((s[at + i] & 0xC0) != 0x80) return {b, 1, false};
        c = (c << 6) | (s[at + i] & 0x3F);
    }
    static constexpr u32 smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, such as C0 AF for "/", as well as surrogates and values past the end
    // of Unicode.
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b, 1, false};
    return {c, length, true};
}

bool is_white_space(u32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The package name rule: 1 to 255 bytes of UTF-8 without control characters, "/" or "\".
bool is_share_name(const u8* s, u32 n) {
    if (n == 0 || n > 255) return false;
    for (u32 at = 0; at < n;) {
        Char c = decode_char(s, n, at);
        if (!c.valid || c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F) || c.code_point == '/' ||
            c.code_point == '\\') {
            return false;
        }
        at += c.length;
    }
    return true;
}

// ---- Keys: the link's base64url text and the protected file's code. ----

int base64url_value(u8 c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

/// The share key of a link's fragment: leading "#" dropped, then exactly 43 base64url characters
/// whose last one carries no bits beyond the key's 256.
bool link_key(const u8* s, u32 n, u8 key[32]) {
    for (u32 at = 0; at < n;) {
        Char c = decode_char(s, n, at);
        if (!c.valid) return false;
        at += c.length;
    }
    u32 at = 0;
    while (at < n && s[at] == '#') ++at;
    if (n - at != 43) return false;
    u32 buffer = 0;
    int bits = 0;
    u32 stored = 0;
    for (u32 i = 0; i < 43; ++i) {
        int v = base64url_value(s[at + i]);
        if (v < 0) return false;
        buffer = (buffer << 6) | u32(v);
        bits += 6;
        if (bits >= 8) {
            // The oldest 8 bits go out and the mask drops them: two characters give 12 bits, of
            // which 4 stay for the next byte.
            key[stored++] = u8(buffer >> (bits - 8));
            bits -= 8;
            buffer &= (1u << bits) - 1;
        }
    }
    // 43 characters give 258 bits, so 32 bytes are stored and 2 bits remain. These must be zero,
    // or several texts would stand for one key.
    return stored == 32 && buffer == 0;
}

int code_symbol(u32 c) {
    static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') return 1;
    if (c == 'O') return 0;
    for (int i = 0; i < 32; ++i) {
        if (u32(u8(alphabet[i])) == c) return i;
    }
    return -1;
}

/// The share key a typed protected-file code stands for.
bool code_key(const u8* s, u32 n, u8 key[32]) {
    if (n == 0) return false;
    u32 symbols = 0, stored = 0, buffer = 0;
    int bits = 0;
    for (u32 at = 0; at < n;) {
        Char c = decode_char(s, n, at);
        if (!c.valid) return false;
        at += c.length;
        if (c.code_point == '-' || is_white_space(c.code_point)) continue;
        int v = code_symbol(c.code_point);
        if (v < 0 || ++symbols > 52) return false;
        buffer = (buffer << 5) | u32(v);
        bits += 5;
        if (bits >= 8) {
            if (stored == 32) return false;
            key[stored++] = u8(buffer >> (bits - 8));
            bits -= 8;
            buffer &= (1u << bits) - 1;
        }
    }
    // 52 symbols give 260 bits: 32 bytes and 4 bits that must be zero. The last symbol can thus
    // only have the value 0 or 16.
    return symbols == 52 && stored == 32 && buffer == 0;
}

// ---- The package. ----

constexpr u32 kLinkLimit = 8'384'512;
constexpr u32 kProtectedLimit = 67'108'864;
constexpr u32 kSegment = 1'048'576;
constexpr u32 kMaxMeta = 28 + 255;

u32 get32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }
u64 get64(const u8* p) { return (u64(get32(p)) << 32) | get32(p + 4); }

struct Meta {
    u8 name[255];
    u32 name_length;
    u64 size, created, expires;
    // Bit 0 is view only and bit 1 one time, as describe reports them; open_package refuses values
    // above 3.
    u8 flags;
};

// Different info texts draw independent values from one share key, so that the share id does not
// reveal the key that decrypts.
void derive(const u8 key[32], const char* info, u8 out[32]) {
    u32 n = 0;
    while (info[n] != 0) ++n;
    hkdf_sha256_32(key, 32, reinterpret_cast<const u8*>(info), n, out);
}

/// Opens the package into the data buffer and `meta`; false, with the data buffer wiped and
/// empty, on any damage, a wrong key or a size over `limit`.
bool open_package(const u8 share_key[32], const u8* package, u32 length, u32 limit, Meta& meta) {
    if (length <= 8 || u64(length) > u64(limit) + 65'536) return false;
    if (package[0] != 'O' || package[1] != 'R' || package[2] != 'S' || package[3] != 'H' || package[4] != '1')
        return false;
    const u32 count = get32(package + 5);
    // One segment describes the file and the others carry it: the link limit allows 7 + 2 = 9
    // segments, the protected one 64 + 2 = 66.
    if (count == 0 || count > limit / kSegment + 2) return false;

    u8 key[32];
    derive(share_key, "orva/share-enc/v1", key);
    u8 plain[kMaxMeta];
    bool ok = true;
    u32 at = 9;
    for (u32 index = 0; ok && index < count; ++index) {
        // Turns true again only at the end of a round, so that a break from any check counts as
        // failure.
        ok = false;
        if (length - at < 4) break;
        const u32 field = get32(package + at);
        at += 4;
        if (field < 16 || field > kSegment + 16 || length - at < field) break;
        // Binds a segment to its place: 4 bytes of index, high byte first, then 1 for the last
        // segment. A moved segment fails its tag. The 9 header bytes, passed as associated data,
        // bind the count in the same way.
        u8 nonce[24] = {u8(index >> 24), u8(index >> 16), u8(index >> 8), u8(index), u8(index + 1 == count ? 1 : 0)};
        const u32 plain_length = field - 16;
        if (index == 0) {
            // Has to come before decrypting, because plain has room for only 283 bytes.
            if (plain_length < 28 || plain_length > kMaxMeta) break;
            if (!xchacha20poly1305_open(key, nonce, package + at, field, package, 9, plain)) break;
            meta.flags = plain[1];
            meta.expires = get64(plain + 2);
            meta.created = get64(plain + 10);
            meta.size = get64(plain + 18);
            meta.name_length = (u32(plain[26]) << 8) | plain[27];
            // Has to come before the copy: as plain_length is at most 283, a matching name_length
            // is at most 255 and fits the name field.
            if (plain[0] != 1 || meta.flags > 3 || meta.size > limit || plain_length != 28 + meta.name_length) break;
            copy_bytes(meta.name, plain + 28, meta.name_length);
            if (!is_share_name(meta.name, meta.name_length)) break;
            data_capacity = u32(meta.size);
            data = reserve(data_capacity);
            if (data == nullptr) break;
        } else {
            if (u64(data_length) + plain_length > meta.size) break;
            if (!xchacha20poly1305_open(key, nonce, package + at, field, package, 9, data + data_length)) break;
            data_length += plain_length;
        }
        at += field;
        ok = true;
    }
    wipe_bytes(key, sizeof key);
    wipe_bytes(plain, sizeof plain);
    const u64 segments = (meta.size + kSegment - 1) / kSegment;
    // Nothing may follow the last segment, and size and count must agree: 1048577 bytes need 2
    // file segments, so a count of 3. On failure, segments already decrypted are dropped as well.
    if (!ok || at != length || data_length != meta.size || count - 1 != segments) {
        clear_buffers();
        return false;
    }
    return true;
}

bool is_finite(double v) { return v == v && v - v == 0; }

bool append_json_name(const Meta& meta) {
    static const char hex[] = "0123456789abcdef";
    if (!text_append("\"")) return false;
    for (u32 at = 0; at < meta.name_length;) {
        Char c = decode_char(meta.name, meta.name_length, at);
        if (c.code_point == '"' || c.code_point == '\\') {
            const char escaped[2] = {'\\', char(c.code_point)};
            if (!text_append(escaped, 2)) return false;
        } else if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F) || c.code_point == 0x2028 ||
                   c.code_point == 0x2029) {
            const char escaped[6] = {'\\',
                                     'u',
                                     hex[(c.code_point >> 12) & 15],
                                     hex[(c.code_point >> 8) & 15],
                                     hex[(c.code_point >> 4) & 15],
                                     hex[c.code_point & 15]};
            if (!text_append(escaped, 6)) return false;
        } else if (!text_append(reinterpret_cast<const char*>(meta.name + at), c.length)) {
            return false;
        }
        at += c.length;
    }
    return text_append("\"");
}

bool describe(const Meta& meta, bool with_link_details) {
    bool ok = text_append("{\"name\":") && append_json_name(meta) && text_append(",\"size\":") &&
              text_append_number(meta.size) && text_append(",\"created\":") && text_append_number(meta.created);
    if (ok && with_link_details) {
        ok = text_append(",\"expires\":") && text_append_number(meta.expires) && text_append(",\"viewOnly\":") &&
             text_append((meta.flags & 1) ? "true" : "false") && text_append(",\"oneTime\":") &&
             text_append((meta.flags & 2) ? "true" : "false");
    }
    return ok && text_append("}");
}

/// What "open_share" and "open_file" share once the key is known.
int open_with_key(u8 key[32], const u8* package, u32 length, u32 limit, double now, bool link) {
    Meta meta{};
    const bool opened = open_package(key, package, length, limit, meta);
    // Comes before the result is looked at, so that the key is gone on all the paths below.
    wipe_bytes(key, 32);
    if (!opened) return 2;
    if (is_finite(now)) {
        // A link without an expiry counts as expired, while a protected file without one does not
        // expire. The moment of expiry itself is already too late. Without a finite clock nothing
        // is checked.
        const bool expired = link ? (meta.expires == 0 || now >= double(meta.expires))
                                  : (meta.expires != 0 && now >= double(meta.expires));
        if (expired) {
            // The expiry is sealed inside the package and known only after opening, so the
            // decrypted file has to be dropped here.
            clear_buffers();
            return 3;
        }
    }
    const bool described = describe(meta, link);
    wipe_bytes(meta.name, sizeof meta.name);
    if (!described) {
        clear_buffers();
        return 2;
    }
    return 0;
}

}  // namespace

// May grow the memory, which detaches the page's existing ArrayBuffer views; the page must make
// them anew after this call and after the others that reserve.
VIEWER_EXPORT("alloc") u8* alloc(u32 n) { return reserve(n); }

VIEWER_EXPORT("dealloc") void dealloc(u8* p, u32) { release(p); }

// Leaves the share id in the text buffer as 32 hex digits, made from the first 16 of 32 derived
// bytes. The data buffer is not touched. Returns 0, or 1 for a bad key or lack of memory.
VIEWER_EXPORT("link_id") int link_id(const u8* key_text, u32 length) {
    release(text);
    text = nullptr;
    text_length = text_capacity = 0;
    u8 key[32];
    if (!link_key(key_text, length, key)) {
        wipe_bytes(key, sizeof key);
        return 1;
    }
    u8 id[32];
    derive(key, "orva/share-id/v1", id);
    wipe_bytes(key, sizeof key);
    static const char hex[] = "0123456789abcdef";
    char out[32];
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[id[i] >> 4];
        out[2 * i + 1] = hex[id[i] & 15];
    }
    return text_append(out, 32) ? 0 : 1;
}

VIEWER_EXPORT("open_share")
int open_share(const u8* key_text, u32 key_length, const u8* package, u32 length, double now) {
    // Earlier results go first, so neither input may lie in the old text or data buffer.
    clear_buffers();
    u8 key[32];
    if (!link_key(key_text, key_length, key)) {
        wipe_bytes(key, sizeof key);
        return 1;
    }
    return open_with_key(key, package, length, kLinkLimit, now, true);
}

// Returns 0 on success, 1 for an unusable code, 2 for a package that does not open and 3 for an
// expired one; open_share uses the same numbers.
VIEWER_EXPORT("open_file") int open_file(const u8* code, u32 code_length, const u8* package, u32 length, double now) {
    clear_buffers();
    u8 key[32];
    if (!code_key(code, code_length, key)) {
        wipe_bytes(key, sizeof key);
        return 1;
    }
    return open_with_key(key, package, length, kProtectedLimit, now, false);
}

VIEWER_EXPORT("text_ptr") u8* text_ptr() { return text; }
VIEWER_EXPORT("text_len") u32 text_len() { return text_length; }
VIEWER_EXPORT("data_ptr") u8* data_ptr() { return data; }
VIEWER_EXPORT("data_len") u32 data_len() { return data_length; }
// Blocks the page got from alloc are not touched and need dealloc.
VIEWER_EXPORT("clear") void clear() { clear_buffers(); }
