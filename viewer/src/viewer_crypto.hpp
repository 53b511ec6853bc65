// The primitives the viewer module opens share packages with, written without any library so
// that they build freestanding for WebAssembly: SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 6234,
// RFC 2104, RFC 5869), ChaCha20, HChaCha20 and Poly1305 (RFC 8439), and XChaCha20-Poly1305
// opening (draft-irtf-cfrg-xchacha).
#pragma once

namespace orva::viewer {

using u8 = unsigned char;
using u32 = unsigned int;
using u64 = unsigned long long;
using usize = __SIZE_TYPE__;

static_assert(sizeof(u32) == 4 && sizeof(u64) == 8);

void copy_bytes(u8* to, const u8* from, usize n);
/// Zero-fills `n` bytes in a way the compiler does not drop.
void wipe_bytes(u8* p, usize n);

struct Sha256 {
    u32 state[8];
    u8 block[64];
    u32 filled;
    u64 length;
};
void sha256_init(Sha256& s);
void sha256_update(Sha256& s, const u8* data, usize n);
void sha256_final(Sha256& s, u8 out[32]);

/// HMAC-SHA256 of the message under a key of any length.
void hmac_sha256(const u8* key, usize key_length, const u8* message, usize message_length, u8 out[32]);

/// HKDF-SHA256 without salt, 32 bytes of output.
void hkdf_sha256_32(const u8* ikm, usize ikm_length, const u8* info, usize info_length, u8 out[32]);

/// One ChaCha20 block (RFC 8439: 32-bit counter, 12-byte nonce).
void chacha20_block(const u8 key[32], u32 counter, const u8 nonce[12], u8 out[64]);

/// XORs `n` bytes of the ChaCha20 key stream, from block `counter` on, into `from`, writing `to`.
void chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* from, u8* to, usize n);

/// HChaCha20: the 32-byte subkey of a key and a 16-byte nonce.
void hchacha20(const u8 key[32], const u8 nonce[16], u8 out[32]);

/// The Poly1305 tag of a message under a one-time key.
void poly1305(const u8 key[32], const u8* message, usize n, u8 tag[16]);

/// Checks the tag of XChaCha20-Poly1305 `ciphertext` (the tag being its last 16 bytes) and only
/// then decrypts it into `plaintext` (ciphertext length - 16 bytes). False, with nothing written,
/// when the tag does not verify or the ciphertext is shorter than the tag.
bool xchacha20poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ciphertext, usize length, const u8* ad,
                            usize ad_length, u8* plaintext);

}  // namespace orva::viewer
