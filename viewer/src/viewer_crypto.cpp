/*
 * Implements SHA-256, HMAC, HKDF, ChaCha20 and Poly1305 on plain byte pointers and joins the last
 * two into an XChaCha20-Poly1305 open. The hash and the authenticator each run as init, any number
 * of updates, then a final step that wipes the state, so a state must be initialised again before
 * reuse. Opening derives a subkey from the long nonce, recomputes the tag over the additional data
 * and ciphertext, and decrypts only when the tag matches.
 */
#include "viewer_crypto.hpp"

namespace orva::viewer {

namespace {

// Built byte by byte, so the result does not depend on the host's byte order and `p` needs no
// alignment; the Poly1305 code reads at offsets such as 3 and 9.
u32 load32_le(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
void store32_le(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}
u32 load32_be(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }
void store32_be(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = u8(v >> (24 - 8 * i));
}
void store64_le(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = u8(v >> (8 * i));
}
// `n` must be 1 to 31, since a shift by 32 is undefined; the callers pass constants in that range.
u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr u32 kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_block(u32 state[8], const u8 block[64]) {
    u32 w[64];
    for (int i = 0; i < 16; ++i) w[i] = load32_be(block + 4 * i);
    // Each later word mixes the words 16, 15, 7 and 2 places back, so the first 16 must be loaded
    // beforehand.
    for (int i = 16; i < 64; ++i) {
        u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        // The term with `~e` picks each bit from `f` where `e` is 1 and from `g` where it is 0.
        // The last term of `t2` is the majority of `a`, `b` and `c`.
        u32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
        u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifted from `h` downwards, so each value is read before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding onto the old state chains this block to those before it, and keeps the rounds from
    // being run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule starts with the block itself, which under HMAC is derived from the key.
    wipe_bytes(reinterpret_cast<u8*>(w), sizeof w);
}

void quarter_round(u32* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

// Each pass is two rounds, four columns and then four diagonals, so ten passes make the 20 rounds.
void chacha_rounds(u32 x[16]) {
    for (int i = 0; i < 10; ++i) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
}

// Fills words 0 to 11 only. The caller must set words 12 to 15 before the rounds: a counter and
// nonce for a block, or a 16-byte nonce for HChaCha20.
void chacha_setup(u32 x[16], const u8 key[32]) {
    x[0] = 0x61707865;
    x[1] = 0x3320646e;
    x[2] = 0x79622d32;
    x[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) x[4 + i] = load32_le(key + 4 * i);
}

/// Poly1305 with 26-bit limbs.
struct Poly1305 {
    // `r` is the multiplier from the first half of the key, `h` the running sum and `pad` the
    // second half, added at the end. `filled` stays below 16 between calls.
    u32 r[5];
    u32 h[5];
    u32 pad[4];
    u8 buffer[16];
    usize filled;
};

void poly_init(Poly1305& p, const u8 key[32]) {
    p.r[0] = load32_le(key + 0) & 0x3ffffff;
    // Limb i starts at bit 26 * i, so limb 1 starts at bit 26: byte 3, shifted by 2. The masks
    // also clear the bits of `r` that Poly1305 requires to be zero.
    p.r[1] = (load32_le(key + 3) >> 2) & 0x3ffff03;
    p.r[2] = (load32_le(key + 6) >> 4) & 0x3ffc0ff;
    p.r[3] = (load32_le(key + 9) >> 6) & 0x3f03fff;
    p.r[4] = (load32_le(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i) p.h[i] = 0;
    for (int i = 0; i < 4; ++i) p.pad[i] = load32_le(key + 16 + 4 * i);
    p.filled = 0;
}

// Computes h = (h + m) * r modulo 2^130 - 5. `high_bit` is 1 << 24 in the top limb, which is bit
// 128, for a full block; it is 0 for a short last block, which carries its own end mark.
void poly_block(Poly1305& p, const u8 m[16], u32 high_bit) {
    const u32 r0 = p.r[0], r1 = p.r[1], r2 = p.r[2], r3 = p.r[3], r4 = p.r[4];
    // 2^130 equals 5 in this modulus, so products past the top limb come back multiplied by 5.
    const u32 s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    u32 h0 = p.h[0] + (load32_le(m + 0) & 0x3ffffff);
    u32 h1 = p.h[1] + ((load32_le(m + 3) >> 2) & 0x3ffffff);
    u32 h2 = p.h[2] + ((load32_le(m + 6) >> 4) & 0x3ffffff);
    u32 h3 = p.h[3] + ((load32_le(m + 9) >> 6) & 0x3ffffff);
    u32 h4 = p.h[4] + ((load32_le(m + 12) >> 8) | high_bit);
    u64 d0 = u64(h0) * r0 + u64(h1) * s4 + u64(h2) * s3 + u64(h3) * s2 + u64(h4) * s1;
    u64 d1 = u64(h0) * r1 + u64(h1) * r0 + u64(h2) * s4 + u64(h3) * s3 + u64(h4) * s2;
    u64 d2 = u64(h0) * r2 + u64(h1) * r1 + u64(h2) * r0 + u64(h3) * s4 + u64(h4) * s3;
    u64 d3 = u64(h0) * r3 + u64(h1) * r2 + u64(h2) * r1 + u64(h3) * r0 + u64(h4) * s4;
    u64 d4 = u64(h0) * r4 + u64(h1) * r3 + u64(h2) * r2 + u64(h3) * r1 + u64(h4) * r0;
    u32 c = u32(d0 >> 26);
    h0 = u32(d0) & 0x3ffffff;
    d1 += c;
    c = u32(d1 >> 26);
    h1 = u32(d1) & 0x3ffffff;
    d2 += c;
    c = u32(d2 >> 26);
    h2 = u32(d2) & 0x3ffffff;
    d3 += c;
    c = u32(d3 >> 26);
    h3 = u32(d3) & 0x3ffffff;
    d4 += c;
    c = u32(d4 >> 26);
    h4 = u32(d4) & 0x3ffffff;
    // The carry out of the top limb returns to the bottom times 5. `h1` may end slightly over 26
    // bits, which the next block has room for and `poly_final` clears.
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;
    p.h[0] = h0;
    p.h[1] = h1;
    p.h[2] = h2;
    p.h[3] = h3;
    p.h[4] = h4;
}

void poly_update(Poly1305& p, const u8* m, usize n) {
    while (n > 0) {
        // Full blocks skip the buffer when it is empty. With 10 bytes waiting and 30 new ones, 6
        // complete the buffer, 16 go straight through and 8 are kept.
        if (p.filled == 0 && n >= 16) {
            poly_block(p, m, 1u << 24);
            m += 16;
            n -= 16;
            continue;
        }
        usize take = 16 - p.filled < n ? 16 - p.filled : n;
        copy_bytes(p.buffer + p.filled, m, take);
        p.filled += take;
        m += take;
        n -= take;
        if (p.filled == 16) {
            poly_block(p, p.buffer, 1u << 24);
            p.filled = 0;
        }
    }
}

void poly_final(Poly1305& p, u8 tag[16]) {
    if (p.filled > 0) {
        // The 1 marks where the message ends, so a short block differs from the same block with
        // zeros after it.
        p.buffer[p.filled] = 1;
        for (usize i = p.filled + 1; i < 16; ++i) p.buffer[i] = 0;
        poly_block(p, p.buffer, 0);
    }
    u32 h0 = p.h[0], h1 = p.h[1], h2 = p.h[2], h3 = p.h[3], h4 = p.h[4];
    u32 c = h1 >> 26;
    h1 &= 0x3ffffff;
    h2 += c;
    c = h2 >> 26;
    h2 &= 0x3ffffff;
    h3 += c;
    c = h3 >> 26;
    h3 &= 0x3ffffff;
    h4 += c;
    c = h4 >> 26;
    h4 &= 0x3ffffff;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;

    // h - p, chosen when it does not go below zero.
    u32 g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= 0x3ffffff;
    u32 g1 = h1 + c;
    c = g1 >> 26;
    g1 &= 0x3ffffff;
    u32 g2 = h2 + c;
    c = g2 >> 26;
    g2 &= 0x3ffffff;
    u32 g3 = h3 + c;
    c = g3 >> 26;
    g3 &= 0x3ffffff;
    u32 g4 = h4 + c - (1u << 26);
    // If the subtraction went below zero, the top bit of `g4` is 1 and the mask is 0, which keeps
    // `h`; otherwise the mask is all ones and `g` is taken. There is no branch, so timing does not
    // show which.
    u32 mask = (g4 >> 31) - 1;
    g0 &= mask;
    g1 &= mask;
    g2 &= mask;
    g3 &= mask;
    g4 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;
    h3 = (h3 & mask) | g3;
    h4 = (h4 & mask) | g4;

    // Packs five 26-bit limbs into four 32-bit words; bits from 128 up are dropped. The first word
    // takes all of `h0` and the low 6 bits of `h1`.
    u32 w0 = h0 | (h1 << 26);
    u32 w1 = (h1 >> 6) | (h2 << 20);
    u32 w2 = (h2 >> 12) | (h3 << 14);
    u32 w3 = (h3 >> 18) | (h4 << 8);
    // The upper half of `f` carries into the next word, and the last carry is dropped, so the sum
    // is modulo 2^128.
    u64 f = u64(w0) + p.pad[0];
    store32_le(tag + 0, u32(f));
    f = u64(w1) + p.pad[1] + (f >> 32);
    store32_le(tag + 4, u32(f));
    f = u64(w2) + p.pad[2] + (f >> 32);
    store32_le(tag + 8, u32(f));
    f = u64(w3) + p.pad[3] + (f >> 32);
    store32_le(tag + 12, u32(f));
    wipe_bytes(reinterpret_cast<u8*>(&p), sizeof p);
}

// `n` is the length just fed in: 20 bytes get 12 zeros, while 0 or a multiple of 16 gets none.
void poly_pad16(Poly1305& p, usize n) {
    static const u8 zeros[16] = {};
    if (n % 16 != 0) poly_update(p, zeros, 16 - n % 16);
}

}  // namespace

void copy_bytes(u8* to, const u8* from, usize n) {
    for (usize i = 0; i < n; ++i) to[i] = from[i];
}

void wipe_bytes(u8* p, usize n) {
    // Volatile writes keep the compiler from dropping stores to memory that is not read again.
    volatile u8* v = p;
    for (usize i = 0; i < n; ++i) v[i] = 0;
}

void sha256_init(Sha256& s) {
    static constexpr u32 initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) s.state[i] = initial[i];
    s.filled = 0;
    s.length = 0;
}

void sha256_update(Sha256& s, const u8* data, usize n) {
    s.length += n;
    while (n > 0) {
        usize take = 64 - s.filled < n ? 64 - s.filled : n;
        copy_bytes(s.block + s.filled, data, take);
        s.filled += u32(take);
        data += take;
        n -= take;
        if (s.filled == 64) {
            sha256_block(s.state, s.block);
            s.filled = 0;
        }
    }
}

void sha256_final(Sha256& s, u8 out[32]) {
    // Taken before padding, which is not part of the length.
    const u64 bits = s.length * 8;
    s.block[s.filled++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message fills 56 with its end mark and fits one
    // block; a 56-byte one fills 57 and needs a second.
    if (s.filled > 56) {
        while (s.filled < 64) s.block[s.filled++] = 0;
        sha256_block(s.state, s.block);
        s.filled = 0;
    }
    while (s.filled < 56) s.block[s.filled++] = 0;
    for (int i = 0; i < 8; ++i) s.block[56 + i] = u8(bits >> (56 - 8 * i));
    sha256_block(s.state, s.block);
    for (int i = 0; i < 8; ++i) store32_be(out + 4 * i, s.state[i]);
    wipe_bytes(reinterpret_cast<u8*>(&s), sizeof s);
}

void hmac_sha256(const u8* key, usize key_length, const u8* message, usize message_length, u8 out[32]) {
    u8 block[64] = {};
    Sha256 s;
    // A key over 64 bytes is replaced by its hash; a shorter one keeps the zeros after it.
    if (key_length > 64) {
        sha256_init(s);
        sha256_update(s, key, key_length);
        sha256_final(s, block);
    } else {
        copy_bytes(block, key, key_length);
    }
    u8 pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    u8 inner[32];
    sha256_init(s);
    sha256_update(s, pad, 64);
    sha256_update(s, message, message_length);
    sha256_final(s, inner);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    sha256_init(s);
    sha256_update(s, pad, 64);
    sha256_update(s, inner, 32);
    sha256_final(s, out);
    wipe_bytes(block, sizeof block);
    wipe_bytes(pad, sizeof pad);
    wipe_bytes(inner, sizeof inner);
}

void hkdf_sha256_32(const u8* ikm, usize ikm_length, const u8* info, usize info_length, u8 out[32]) {
    static const u8 zero_salt[32] = {};
    u8 prk[32];
    hmac_sha256(zero_salt, 32, ikm, ikm_length, prk);
    // T(1) = HMAC(PRK, info || 0x01); the info texts here are short.
    u8 message[96];
    // Leaves one byte of `message` for the counter. Longer texts are cut, so two of them must
    // differ within their first 95 bytes to give different keys.
    if (info_length > 95) info_length = 95;
    copy_bytes(message, info, info_length);
    message[info_length] = 1;
    hmac_sha256(prk, 32, message, info_length + 1, out);
    wipe_bytes(prk, sizeof prk);
}

void chacha20_block(const u8 key[32], u32 counter, const u8 nonce[12], u8 out[64]) {
    u32 input[16];
    chacha_setup(input, key);
    input[12] = counter;
    for (int i = 0; i < 3; ++i) input[13 + i] = load32_le(nonce + 4 * i);
    u32 x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    chacha_rounds(x);
    // Adding the input back keeps the rounds from being undone from the output.
    for (int i = 0; i < 16; ++i) store32_le(out + 4 * i, x[i] + input[i]);
    wipe_bytes(reinterpret_cast<u8*>(input), sizeof input);
    wipe_bytes(reinterpret_cast<u8*>(x), sizeof x);
}

// Each 64-byte block takes the next counter value: 100 bytes use two, with 36 bytes from the
// second. `from` and `to` may be the same buffer.
void chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* from, u8* to, usize n) {
    u8 stream[64];
    while (n > 0) {
        chacha20_block(key, counter++, nonce, stream);
        usize take = n < 64 ? n : 64;
        for (usize i = 0; i < take; ++i) to[i] = from[i] ^ stream[i];
        from += take;
        to += take;
        n -= take;
    }
    wipe_bytes(stream, sizeof stream);
}

// Same rounds as a ChaCha20 block, but the input is not added back and only words 0 to 3 and 12 to
// 15 are given out.
void hchacha20(const u8 key[32], const u8 nonce[16], u8 out[32]) {
    u32 x[16];
    chacha_setup(x, key);
    for (int i = 0; i < 4; ++i) x[12 + i] = load32_le(nonce + 4 * i);
    chacha_rounds(x);
    for (int i = 0; i < 4; ++i) store32_le(out + 4 * i, x[i]);
    for (int i = 0; i < 4; ++i) store32_le(out + 16 + 4 * i, x[12 + i]);
    wipe_bytes(reinterpret_cast<u8*>(x), sizeof x);
}

// A key must serve one message only, because two tags under the same key can reveal it.
void poly1305(const u8 key[32], const u8* message, usize n, u8 tag[16]) {
    Poly1305 p;
    poly_init(p, key);
    poly_update(p, message, n);
    poly_final(p, tag);
}

bool xchacha20poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ciphertext, usize length, const u8* ad,
                            usize ad_length, u8* plaintext) {
    // `length` counts the 16-byte tag at the end, so exactly 16 means an empty text.
    if (length < 16) return false;
    const usize text_length = length - 16;
    u8 subkey[32];
    hchacha20(key, nonce, subkey);
    // The first 16 nonce bytes went into the subkey; the last 8 follow four zero bytes here.
    u8 short_nonce[12] = {};
    copy_bytes(short_nonce + 4, nonce + 16, 8);

    u8 block[64];
    // Block 0 supplies the Poly1305 key from its first 32 bytes. The text is decrypted from
    // counter 1, so that key stream is not used twice.
    chacha20_block(subkey, 0, short_nonce, block);
    Poly1305 p;
    poly_init(p, block);
    poly_update(p, ad, ad_length);
    poly_pad16(p, ad_length);
    poly_update(p, ciphertext, text_length);
    poly_pad16(p, text_length);
    u8 lengths[16];
    // The two lengths fix where the additional data stops and the text begins, which the zero
    // padding alone would leave open.
    store64_le(lengths, ad_length);
    store64_le(lengths + 8, text_length);
    poly_update(p, lengths, 16);
    u8 tag[16];
    poly_final(p, tag);

    // Gathers the differences of all 16 bytes with no early exit, so the time taken does not show
    // how many matched.
    u8 difference = 0;
    for (int i = 0; i < 16; ++i) difference |= u8(tag[i] ^ ciphertext[text_length + i]);
    const bool verified = difference == 0;
    // On a mismatch `plaintext` is left untouched. It needs room for `length` - 16 bytes.
    if (verified) chacha20_xor(subkey, 1, short_nonce, ciphertext, plaintext, text_length);
    wipe_bytes(subkey, sizeof subkey);
    wipe_bytes(block, sizeof block);
    return verified;
}

}  // namespace orva::viewer
